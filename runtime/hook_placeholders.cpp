#include "runtime/hook_placeholders.h"

#include <array>

#include "runtime/logger.h"

namespace tavlink {
namespace {

constexpr std::array<std::string_view, 10> kQuotedTokens = {
    "$CLIENT_ID$", "$CLIENT_HOSTNAME$", "$KICKER_ID$", "$NICKNAME$", "$NEW_NICKNAME$",
    "$NEW_NAME$",  "$UNIGNORE$",        "$SERIAL$",    "$PRODUCT_SERIAL$", "$PRODUCT$"};
constexpr std::string_view kPasswordToken = "$PASSWORD$";

// Where a token stands in the shell's reading of the command.
enum class Frame {
    kTop,       // unquoted
    kSubst,     // unquoted, inside $( )
    kSingle,    // inside '...'
    kDouble,    // inside "..."
    kComment,   // after an unquoted # at the start of a word
    kBacktick,  // inside `...`: another level of backslash processing
    kBrace,     // inside ${...}
    kArith,     // inside $((...))
};

struct FrameState {
    Frame kind;
    int parens = 0;
};

// C strings end at the first NUL: so does every value the shell can be given.
std::string_view untilNul(std::string_view value) {
    std::size_t nul = value.find('\0');
    return nul == std::string_view::npos ? value : value.substr(0, nul);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }
bool endsWord(char c) {
    return isBlank(c) || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>';
}

std::string escapeForDoubleQuotes(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 8);
    for (char c : value) {
        if (c == '\\' || c == '"' || c == '$' || c == '`') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

class Expander {
public:
    Expander(std::string_view command, const HookPairs& pairs) : command_(command), pairs_(pairs) {}

    std::optional<ExpandedCommand> run();

private:
    const std::optional<std::string>* findValue(std::string_view token) const;
    bool insert(std::string_view token, std::string_view value);
    std::string quotedFor(Frame frame, std::string_view value) const;
    std::string referenceFor(Frame frame) const;
    void escapeBareDollar();
    void lexUnquoted(char c);
    void lexDouble(char c);
    void lexDollar();
    void lexOpaque(char c);
    void copy(std::size_t count);
    void lexOne(char c);
    void lexVerbatim(std::string_view value);
    Frame top() const { return frames_.back().kind; }
    bool insideSubst() const {
        for (const auto& f : frames_)
            if (f.kind == Frame::kSubst) return true;
        return false;
    }

    std::string_view command_;
    std::string_view src_;  // what the lexer reads: the command, or a server value being inserted
    const HookPairs& pairs_;
    std::vector<FrameState> frames_{FrameState{Frame::kTop}};
    std::size_t pos_ = 0;
    std::string out_;
    std::vector<std::string> environment_;
    bool atWordStart_ = true;
    bool poisoned_ = false;  // the rest of the command can no longer be followed with certainty
    bool hereDocument_ = false;  // a "<<" was seen: its body starts at the next line
    std::size_t bareDollarAt_ = std::string::npos;
};

const std::optional<std::string>* Expander::findValue(std::string_view token) const {
    for (const auto& [name, value] : pairs_) {
        if (name == token && value) return &value;
    }
    return nullptr;
}

std::string Expander::quotedFor(Frame frame, std::string_view value) const {
    switch (frame) {
        case Frame::kSingle: return "'" + shellQuote(value) + "'";
        case Frame::kDouble: return escapeForDoubleQuotes(value);
        case Frame::kComment: {
            // A line break would end the comment and start a command.
            std::string flat(value);
            for (char& c : flat)
                if (c == '\n') c = ' ';
            return shellQuote(flat);
        }
        default: return shellQuote(value);
    }
}

std::string Expander::referenceFor(Frame frame) const {
    std::string reference = std::string("${") + kPasswordVariable + "}";
    switch (frame) {
        case Frame::kSingle: return "'\"" + reference + "\"'";
        case Frame::kDouble:
        case Frame::kComment: return reference;
        default: return "\"" + reference + "\"";
    }
}

// "$" right before an inserted quote would make "$'...'" or "$(..." of it.
void Expander::escapeBareDollar() {
    if (bareDollarAt_ != std::string::npos && bareDollarAt_ + 1 == out_.size()) {
        out_.insert(bareDollarAt_, 1, '\\');
    }
    bareDollarAt_ = std::string::npos;
}

bool Expander::insert(std::string_view token, std::string_view value) {
    PlaceholderKind kind = placeholderKind(token);
    if (kind == PlaceholderKind::kVerbatim) {
        lexVerbatim(value);
        return true;
    }
    Frame frame = top();
    if (poisoned_ || frame == Frame::kBacktick || frame == Frame::kBrace || frame == Frame::kArith) {
        std::string tokenText(token), commandText(command_);
        logError("Hook \"%s\" not run: %s stands where its value cannot be quoted", commandText.c_str(),
                 tokenText.c_str());
        return false;
    }
    if (frame != Frame::kSingle && frame != Frame::kComment) escapeBareDollar();
    if (kind == PlaceholderKind::kSecret) {
        bool present = false;
        for (const auto& entry : environment_)
            if (entry.rfind(std::string(kPasswordVariable) + "=", 0) == 0) present = true;
        if (!present) environment_.push_back(std::string(kPasswordVariable) + "=" + std::string(untilNul(value)));
        out_.append(referenceFor(frame));
    } else {
        out_.append(quotedFor(frame, untilNul(value)));
    }
    atWordStart_ = false;
    return true;
}

void Expander::copy(std::size_t count) {
    count = std::min(count, src_.size() - pos_);
    out_.append(src_.substr(pos_, count));
    pos_ += count;
}

void Expander::lexDollar() {
    std::string_view rest = src_.substr(pos_);
    if (rest.starts_with("$((")) {
        frames_.push_back({Frame::kArith, 2});
        copy(3);
    } else if (rest.starts_with("$(")) {
        frames_.push_back({Frame::kSubst});
        copy(2);
        atWordStart_ = true;
        return;
    } else if (rest.starts_with("${")) {
        frames_.push_back({Frame::kBrace});
        copy(2);
    } else {
        // Shells that read $'...' as a quote with backslash escapes would end it elsewhere.
        if (top() != Frame::kDouble && rest.starts_with("$'")) poisoned_ = true;
        copy(1);
        bareDollarAt_ = out_.size() - 1;
    }
    atWordStart_ = false;
}

void Expander::lexUnquoted(char c) {
    switch (c) {
        case '\\': copy(2); atWordStart_ = false; return;
        case '\'': frames_.push_back({Frame::kSingle}); break;
        case '"': frames_.push_back({Frame::kDouble}); break;
        case '`': frames_.push_back({Frame::kBacktick}); break;
        case '$': lexDollar(); return;
        case '<':
            if (src_.substr(pos_).starts_with("<<")) hereDocument_ = true;
            break;
        case '#':
            if (atWordStart_) {
                frames_.push_back({Frame::kComment});
                copy(1);
                return;
            }
            break;
        case '(':
            if (top() == Frame::kSubst) ++frames_.back().parens;
            copy(1);
            atWordStart_ = true;
            return;
        case ')':
            if (top() == Frame::kSubst) {
                if (frames_.back().parens == 0) {
                    frames_.pop_back();
                    copy(1);
                    atWordStart_ = false;
                    return;
                }
                --frames_.back().parens;
            }
            copy(1);
            atWordStart_ = true;
            return;
        default:
            if (endsWord(c)) {
                copy(1);
                atWordStart_ = true;
                return;
            }
            // Case patterns end in an unbalanced ")", which would end $( ) early.
            if (atWordStart_ && insideSubst() && src_.substr(pos_).starts_with("case") &&
                (pos_ + 4 == src_.size() || endsWord(src_[pos_ + 4]))) {
                poisoned_ = true;
            }
            break;
    }
    copy(1);
    atWordStart_ = false;
}

void Expander::lexDouble(char c) {
    switch (c) {
        case '\\': copy(2); return;
        case '"': frames_.pop_back(); break;
        case '`': frames_.push_back({Frame::kBacktick}); break;
        case '$': lexDollar(); return;
        default: break;
    }
    copy(1);
}

// Inside backquotes, ${...} and $((...)) no client value is inserted; the
// lexer only has to find where they end, and gives up on what it cannot follow.
void Expander::lexOpaque(char c) {
    FrameState& frame = frames_.back();
    switch (frame.kind) {
        case Frame::kBacktick:
            if (c == '\\') {
                copy(2);
                return;
            }
            if (c == '`') frames_.pop_back();
            break;
        case Frame::kBrace:
            if (c == '}') frames_.pop_back();
            else if (c == '\'' || c == '"' || c == '`' || c == '\\' || c == '$' || c == '{') poisoned_ = true;
            break;
        default:  // kArith
            if (c == '(') ++frame.parens;
            else if (c == ')' && --frame.parens == 0) frames_.pop_back();
            else if (c == '\'' || c == '"' || c == '`' || c == '\\') poisoned_ = true;
            break;
    }
    copy(1);
}

void Expander::lexOne(char c) {
    // A here-document body, from the next line on, is read by other rules than
    // the command: a value in it cannot be quoted, and a quote in it would
    // mislead the lexer about everything after it.
    if (c == '\n' && hereDocument_) poisoned_ = true;
    switch (top()) {
        case Frame::kTop:
        case Frame::kSubst: lexUnquoted(c); break;
        case Frame::kDouble: lexDouble(c); break;
        case Frame::kSingle:
            if (c == '\'') frames_.pop_back();
            copy(1);
            break;
        case Frame::kComment:
            if (c == '\n') {
                frames_.pop_back();
                atWordStart_ = true;
            }
            copy(1);
            break;
        default: lexOpaque(c); break;
    }
}

// A server value goes in as it is, but the shell reads it like the command
// around it: an empty one or one ending in a blank puts a "#" after it at the
// start of a word, a quote in it changes the context of what follows.
void Expander::lexVerbatim(std::string_view value) {
    std::string_view savedSource = src_;
    std::size_t savedPos = pos_;
    src_ = value;
    pos_ = 0;
    while (pos_ < src_.size()) lexOne(src_[pos_]);
    src_ = savedSource;
    pos_ = savedPos;
}

std::optional<ExpandedCommand> Expander::run() {
    src_ = command_;
    while (pos_ < command_.size()) {
        char c = command_[pos_];
        if (c == '$') {
            std::size_t close = command_.find('$', pos_ + 1);
            if (close != std::string_view::npos) {
                std::string_view token = command_.substr(pos_, close - pos_ + 1);
                const std::optional<std::string>* value = findValue(token);
                if (value) {
                    if (!insert(token, **value)) return std::nullopt;
                    pos_ = close + 1;
                    continue;
                }
            }
        }
        lexOne(c);
    }
    return ExpandedCommand{std::move(out_), std::move(environment_)};
}

}  // namespace

PlaceholderKind placeholderKind(std::string_view token) {
    if (token == kPasswordToken) return PlaceholderKind::kSecret;
    for (std::string_view quoted : kQuotedTokens)
        if (token == quoted) return PlaceholderKind::kQuoted;
    return PlaceholderKind::kVerbatim;
}

std::optional<ExpandedCommand> expandPlaceholders(std::string_view command, const HookPairs& pairs) {
    return Expander(command, pairs).run();
}

std::string shellQuote(std::string_view value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'') out.append("'\\''");
        else out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

}  // namespace tavlink
