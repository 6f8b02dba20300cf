#include "server/requests/remote_admin.h"

#include <fcntl.h>
#include <mbedtls/platform_util.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/wire/admin_cipher.h"
#include "net/wire/client_text.h"
#include "net/connection/connection_list.h"
#include "net/connection/connection_lookup.h"
#include "net/connection/connection_sending.h"
#include "net/wire/message_types.h"
#include "net/memory/reply_memory.h"
#include "net/connection/work_in_flight.h"
#include "resources/admin_document.h"
#include "runtime/admission_count.h"
#include "runtime/config_store.h"
#include "runtime/hook_process.h"
#include "runtime/limits.h"
#include "runtime/logger.h"
#include "runtime/secret_text.h"
#include "runtime/server_state.h"
#include "runtime/text_helpers.h"
#include "runtime/thread.h"
#include "runtime/unique_fd.h"
#include "server/requests/admin_certificates.h"
#include "server/requests/reply_budget.h"

namespace tavlink {
namespace {

constexpr std::size_t kExecHeader = 12;  // u32 command or output length, u32 a, u32 b
constexpr std::size_t kReadChunk = 64 * 1024;

// The password when remote administration is available.
std::optional<SecretText> availablePassword() {
    if (!serverState().remoteAdmin) return std::nullopt;
    auto password = copyRemoteAdminPassword();
    if (!password || !usableAdminPassword(password->text())) return std::nullopt;
    return password;
}

// The allowed certificates, read at start-up.
struct AdminCertificates {
    std::mutex lock;
    std::vector<CertificateFingerprint> fingerprints;
};
AdminCertificates& adminCertificates() {
    static AdminCertificates certificates;
    return certificates;
}

bool listedAdminCertificate(const CertificateFingerprint& fingerprint) {
    AdminCertificates& certificates = adminCertificates();
    std::lock_guard<std::mutex> guard(certificates.lock);
    return std::find(certificates.fingerprints.begin(), certificates.fingerprints.end(), fingerprint) !=
           certificates.fingerprints.end();
}

PeerCertificate peerCertificateOf(std::uint16_t connectionId) {
    PeerCertificate certificate;
    withConnection(connectionId, [&](Connection& connection) {
        if (connection.transport) certificate = connection.transport->peerCertificate();
    });
    return certificate;
}

// Why the link may not administer; none when it may.
std::optional<std::string> adminRefusalReason(const PeerCertificate& certificate) {
    if (!certificate.presented) return std::string("the link carries no client certificate");
    const std::string fingerprint = fingerprintText(certificate.fingerprint);
    if (!certificate.verified) return "its client certificate " + fingerprint + " did not verify";
    if (!listedAdminCertificate(certificate.fingerprint)) {
        return "its client certificate " + fingerprint + " is not listed in RemoteAdminCertificates";
    }
    return std::nullopt;
}

// The envelope has no integrity check and a fixed IV, so a replayed piece of
// any reply deciphers to known text under any password: the password cannot
// tell who sent a request. Commands run as root, and where clients must show
// certificates every USB client holds one that verifies, so only a peer whose
// verified certificate the administrator listed may administer. The refusal
// is logged once per connection, so a client cannot fill the log with it.
bool linkMayAdminister(std::uint16_t connectionId) {
    const std::optional<std::string> reason = adminRefusalReason(peerCertificateOf(connectionId));
    if (!reason) return true;
    bool firstRefusal = false;
    sockaddr_storage peer{};
    withConnection(connectionId, [&](Connection& connection) {
        if (connection.remoteAdminRefusalLogged) return;
        connection.remoteAdminRefusalLogged = firstRefusal = true;
        peer = connection.peerAddress;
    });
    if (firstRefusal) {
        logError("Remote admin refused for client at %s: %s", addressToText(peer).value_or("").c_str(),
                 reason->c_str());
    }
    return false;
}

// Running commands: bounded, and reachable from the shutdown.
struct RemoteExecs {
    AdmissionCount count{kMaxRemoteExecs};
    std::mutex lock;  // the process groups; before the count's own lock
    std::set<pid_t> groups;
};
RemoteExecs& remoteExecs() {
    static RemoteExecs execs;
    return execs;
}

bool reserveRemoteExec(std::uint16_t connectionId) {
    const AdmissionCount::Admission admission = remoteExecs().count.admit();
    if (admission == AdmissionCount::Admission::Full) {
        logError("Refusing remote exec from connection %u: %zu commands are running already", connectionId,
                 kMaxRemoteExecs);
    }
    return admission == AdmissionCount::Admission::Admitted;
}

void releaseRemoteExec() { remoteExecs().count.release(); }

bool remoteExecsStopping() { return remoteExecs().count.closed(); }

// False when the shutdown has begun: the group is stopped at once then.
bool trackGroup(pid_t group) {
    RemoteExecs& execs = remoteExecs();
    std::lock_guard<std::mutex> guard(execs.lock);
    if (execs.count.closed()) return false;
    execs.groups.insert(group);
    return true;
}

void untrackGroup(pid_t group) {
    RemoteExecs& execs = remoteExecs();
    std::lock_guard<std::mutex> guard(execs.lock);
    execs.groups.erase(group);
}

// A heap block the reply is assembled in while the output arrives, so the
// output is never held twice.
class GrowingMessageBuffer final : public MessageBuffer {
public:
    explicit GrowingMessageBuffer(std::size_t limit) : limit_(limit) {}
    std::uint8_t* data() override { return bytes_.data(); }
    std::size_t capacity() const override { return bytes_.size(); }
    std::size_t size() const { return bytes_.size(); }
    // Grows by at most doubling, never past the limit; false when out of memory.
    bool append(const std::uint8_t* data, std::size_t length) {
        if (bytes_.size() + length > bytes_.capacity()) {
            std::size_t wanted = std::max(bytes_.size() + length, std::max<std::size_t>(2 * bytes_.capacity(), 4096));
            try {
                bytes_.reserve(std::min(wanted, limit_));
            } catch (const std::bad_alloc&) {
                return false;
            }
        }
        bytes_.insert(bytes_.end(), data, data + length);
        return true;
    }
    bool appendZeros(std::size_t length) {
        static const std::uint8_t zeros[64] = {};
        for (std::size_t n; length > 0; length -= n) {
            n = std::min(length, sizeof(zeros));
            if (!append(zeros, n)) return false;
        }
        return true;
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t limit_;
};

static_assert(kDefaultConnectionReplyBytes + kMaxRemoteExecs * (kRemoteExecReplyLimit + ProtocolMessage::kFramePrefix +
                                                                  ProtocolMessage::kHeaderSize + kQueuedMessageBookkeeping) +
                      kSendBacklogLimit / 16 <=
                  kSendBacklogLimit,
              "a connection's pending device requests and remote commands leave room for its other replies");

// The same on a smaller host, whose queued-reply bound is scaled down.
std::uint64_t remoteExecReplyLimit() {
    constexpr std::uint64_t kOverhead = ProtocolMessage::kFramePrefix + ProtocolMessage::kHeaderSize +
                                        kQueuedMessageBookkeeping;
    const std::uint64_t queued = sendBacklogLimit();
    const std::uint64_t room = queued - std::min(queued, defaultConnectionReplyBytes() + queued / 16);
    return std::min<std::uint64_t>(kRemoteExecReplyLimit, room / kMaxRemoteExecs - std::min(room / kMaxRemoteExecs, kOverhead));
}

int remoteExecTimeoutSeconds() { return getConfigInt("RemoteExecTimeout", kDefaultRemoteExecTimeout); }

// When a command must be stopped; a RemoteExecTimeout of 0 or less sets none.
struct ExecDeadline {
    bool limited = false;
    std::chrono::steady_clock::time_point at;

    static ExecDeadline fromNow(int seconds) {
        return {seconds > 0, std::chrono::steady_clock::now() + std::chrono::seconds(seconds)};
    }
    bool passed() const { return limited && std::chrono::steady_clock::now() >= at; }
    // The next wait: at most a second, so the shutdown is seen in time.
    std::chrono::milliseconds slice() const {
        constexpr std::chrono::milliseconds kSecond(1000);
        if (!limited) return kSecond;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - std::chrono::steady_clock::now());
        return std::clamp(left, std::chrono::milliseconds(0), kSecond);
    }
};

enum class OutputEnd { Finished, Capped, TimedOut, Stopped, OutOfMemory, Failed };

// Reads the command's output into the reply until end of file, the cap, the
// deadline or the shutdown; waits at most a second at a time.
OutputEnd readCommandOutput(int fd, GrowingMessageBuffer& reply, std::uint64_t cap, const ExecDeadline& deadline,
                            int& error) {
    std::vector<std::uint8_t> chunk(kReadChunk);
    std::uint64_t total = 0;
    for (;;) {
        if (remoteExecsStopping()) return OutputEnd::Stopped;
        if (deadline.passed()) return OutputEnd::TimedOut;
        pollfd waiting{fd, POLLIN, 0};
        int ready = ::poll(&waiting, 1, static_cast<int>(deadline.slice().count()));
        if (ready < 0 && errno != EINTR) {
            error = errno;
            return OutputEnd::Failed;
        }
        if (ready <= 0) continue;
        ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            error = errno;
            return OutputEnd::Failed;
        }
        if (got == 0) return OutputEnd::Finished;
        std::uint64_t take = std::min<std::uint64_t>(static_cast<std::uint64_t>(got), cap - total);
        if (!reply.append(chunk.data(), static_cast<std::size_t>(take))) return OutputEnd::OutOfMemory;
        total += take;
        if (take < static_cast<std::uint64_t>(got)) return OutputEnd::Capped;
    }
}

// A command may close its output and go on: it has ended only when its shell
// has. The shell is left unreaped, so its group id stays its own meanwhile.
OutputEnd waitForShellEnd(pid_t shell, const ExecDeadline& deadline) {
    for (;;) {
        if (remoteExecsStopping()) return OutputEnd::Stopped;
        if (deadline.passed()) return OutputEnd::TimedOut;
        if (waitShellChildEnded(shell, deadline.slice())) return OutputEnd::Finished;
    }
}

// Error reasons of the document file, reported as the read failing.
bool readAdminScriptFile(const std::string& path, SecretText& document) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        int e = errno;
        logError("Error %d opening remote admin script %s, %s", e, path.c_str(), strerror(e));
        return false;
    }
    UniqueFd file(fd);
    auto readError = [&](int e) {
        logError("Error %d reading remote admin script %s, %s", e, path.c_str(), strerror(e));
        return false;
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0) return readError(errno);
    if (!S_ISREG(info.st_mode)) return readError(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    if (info.st_size == 0) return readError(ENODATA);
    if (static_cast<std::uint64_t>(info.st_size) > kMaxAdminDocumentSize) return readError(EFBIG);
    try {
        document.text().resize(static_cast<std::size_t>(info.st_size));
    } catch (const std::bad_alloc&) {
        logError("Out of memory, cannot send remote admin script");
        return false;
    }
    std::size_t have = 0;
    while (have < document.text().size()) {
        ssize_t got = ::read(fd, document.text().data() + have, document.text().size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return readError(errno);
        if (got == 0) return readError(EIO);  // the file shrank under us
        have += static_cast<std::size_t>(got);
    }
    return true;
}

void sendRemoteExecReply(const ConnectionRef& requester, const ProtocolMessage& request,
                         std::unique_ptr<GrowingMessageBuffer> buffer, const AdminKey& key) {
    const std::size_t payloadLength = buffer->size() - ProtocolMessage::kFramePrefix - ProtocolMessage::kHeaderSize;
    auto reply = std::make_unique<ProtocolMessage>(std::move(buffer));
    reply->setType(kMsgRemoteExecOutput);
    reply->setReserved(0);
    reply->copyContextFrom(request);
    reply->setPayloadLength(static_cast<std::uint32_t>(payloadLength));
    if (!adminEncrypt(key.data(), key.size(), reply->payload(), reply->payload(), payloadLength)) return;
    // Dropped when the connection that asked is gone, even if its id is in use again.
    sendToConnection(requester, std::move(reply));
}

void runRemoteExec(const ConnectionRef& requester, ProtocolMessage& request) {
    const std::uint16_t connectionId = requester.id;
    auto password = availablePassword();
    if (!password) return;
    AdminKey key(password->text());
    password.reset();
    const std::uint32_t length = request.payloadLength();
    std::uint8_t* plain = request.payload();
    if (!adminDecrypt(key.data(), key.size(), plain, plain, length)) return;
    if (length < kExecHeader) {
        logWarning("Dropping a remote exec of %u bytes from connection %u: too short", length, connectionId);
        return;
    }
    const std::uint64_t c = ProtocolMessage::readLe32(plain);
    const std::uint64_t a = ProtocolMessage::readLe32(plain + 4);
    const std::uint64_t b = ProtocolMessage::readLe32(plain + 8);
    if (kExecHeader + c + a + b > length) {
        logWarning("Dropping a remote exec from connection %u: its lengths pass its payload", connectionId);
        return;
    }
    const std::uint64_t limit = remoteExecReplyLimit();
    if (kExecHeader + a + b > limit) {
        logWarning("Dropping a remote exec from connection %u: its blobs pass the reply bound", connectionId);
        return;
    }
    const std::uint64_t outputCap = limit - kExecHeader - a - b;
    std::string command(reinterpret_cast<const char*>(plain + kExecHeader), static_cast<std::size_t>(c));
    command.resize(std::strlen(command.c_str()));

    ShellReader shell = startShellReader(command);
    if (!shell.started) {
        logError("Error %d calling remote exec popen(%s), %s", shell.error, command.c_str(), strerror(shell.error));
        return;
    }
    const ExecDeadline deadline = ExecDeadline::fromNow(remoteExecTimeoutSeconds());
    const bool tracked = trackGroup(shell.pid);
    auto buffer = std::make_unique<GrowingMessageBuffer>(
        static_cast<std::size_t>(ProtocolMessage::kFramePrefix + limit));
    int error = 0;
    OutputEnd end = OutputEnd::Stopped;
    if (!buffer->appendZeros(ProtocolMessage::kFramePrefix + ProtocolMessage::kHeaderSize + kExecHeader)) {
        end = OutputEnd::OutOfMemory;
    } else if (tracked) {
        end = readCommandOutput(shell.output.get(), *buffer, outputCap, deadline, error);
    }
    shell.output.reset();
    if (end == OutputEnd::Finished) end = waitForShellEnd(shell.pid, deadline);
    // The group is tracked until the shell is reaped, so the shutdown reaches
    // whatever the command left running until then.
    if (end != OutputEnd::Finished) killShellGroup(shell.pid);
    untrackGroup(shell.pid);
    waitShellChild(shell.pid);

    switch (end) {
        case OutputEnd::Finished:
            break;
        case OutputEnd::Capped:
            logWarning("Remote exec (%s) output cut at %llu bytes", command.c_str(),
                       static_cast<unsigned long long>(outputCap));
            break;
        case OutputEnd::TimedOut:
            logError("Remote exec (%s) still ran after %d seconds and was stopped", command.c_str(),
                     remoteExecTimeoutSeconds());
            break;
        case OutputEnd::Stopped:
            logWarning("Remote exec (%s) stopped by the shutdown", command.c_str());
            break;
        case OutputEnd::OutOfMemory:
            logError("Error %d, realloc failed for remote exec (%s), %s", ENOMEM, command.c_str(), strerror(ENOMEM));
            return;
        case OutputEnd::Failed:
            logError("Error %d reading the output of remote exec (%s), %s", error, command.c_str(), strerror(error));
            return;
    }
    const std::size_t outputStart = ProtocolMessage::kFramePrefix + ProtocolMessage::kHeaderSize;
    const std::uint64_t o = buffer->size() - outputStart - kExecHeader;
    std::uint8_t lengths[kExecHeader];
    ProtocolMessage::writeLe32(lengths, static_cast<std::uint32_t>(o));
    std::memcpy(lengths + 4, plain + 4, 8);
    if (!buffer->append(plain + kExecHeader + c, static_cast<std::size_t>(a + b))) {
        logError("Error %d, realloc failed for remote exec (%s), %s", ENOMEM, command.c_str(), strerror(ENOMEM));
        return;
    }
    std::memcpy(buffer->data() + outputStart, lengths, kExecHeader);
    sendRemoteExecReply(requester, request, std::move(buffer), key);
}

bool readAdminCertificates() {
    FingerprintList list = parseFingerprintList(getConfigString("RemoteAdminCertificates").value_or(""));
    if (list.badItem) {
        logError("RemoteAdminCertificates: \"%s\" is not a SHA-256 fingerprint of 64 hex digits",
                 list.badItem->c_str());
        return false;
    }
    AdminCertificates& certificates = adminCertificates();
    std::lock_guard<std::mutex> guard(certificates.lock);
    certificates.fingerprints = std::move(list.fingerprints);
    return true;
}

bool adminCertificatesListed() {
    AdminCertificates& certificates = adminCertificates();
    std::lock_guard<std::mutex> guard(certificates.lock);
    return !certificates.fingerprints.empty();
}

}  // namespace

bool usableAdminPassword(std::string_view password) {
    if (password.empty() || password.size() > kAdminPasswordMax) return false;
    return std::none_of(password.begin(), password.end(), [](char ch) {
        auto byte = static_cast<unsigned char>(ch);
        return byte < 0x20 || byte == 0x7f;
    });
}

bool readRemoteAdminSettings() {
    if (!readAdminCertificates()) return false;
    ServerState& state = serverState();
    state.remoteAdmin = getConfigBool("RemoteAdmin");
    if (!state.remoteAdmin) {
        replaceRemoteAdminPassword(std::nullopt);
        return true;
    }
    std::optional<SecretText> password;
    if (auto text = getConfigString("RemoteAdminPassword")) password.emplace(std::move(*text));
    if (!password || password->text().empty()) {
        logWarning("Remote admin is off: RemoteAdminPassword is not set");
    } else if (password->text().size() > kAdminPasswordMax) {
        logWarning("Remote admin is off: RemoteAdminPassword is longer than %zu bytes", kAdminPasswordMax);
    } else if (!usableAdminPassword(password->text())) {
        logWarning("Remote admin is off: RemoteAdminPassword holds control characters");
    } else {
        logInfo("Remote admin is on");
        if (!state.sslCert) {
            logWarning("No connection can use remote admin: SSLCert is not set, so no link is TLS with a verified "
                       "client certificate");
        } else if (!state.sslCaFile) {
            logWarning("No connection can use remote admin: SSLCAFile is not set, so no client certificate can "
                       "verify");
        } else if (!adminCertificatesListed()) {
            logWarning("No connection can use remote admin: RemoteAdminCertificates is not set, so no client "
                       "certificate is allowed to administer");
        }
    }
    replaceRemoteAdminPassword(std::move(password));
    return true;
}

bool remoteAdminAvailableTo(std::uint16_t connectionId) {
    if (!availablePassword()) return false;
    return !adminRefusalReason(peerCertificateOf(connectionId));
}

void handleGetAdminScript(std::uint16_t connectionId, const ProtocolMessage& message) {
    if (!availablePassword()) {
        logError("Remote admin is off but request for admin script received!");
        return;
    }
    if (!linkMayAdminister(connectionId)) return;
    auto password = availablePassword();
    if (!password) return;
    AdminKey key(password->text());
    password.reset();
    SecretText fromFile;
    std::string_view document = builtInAdminDocument();
    if (auto path = getConfigRaw("RemoteAdminScript")) {
        if (!readAdminScriptFile(*path, fromFile)) return;
        document = fromFile.text();
    }
    auto reply = ProtocolMessage::createReply(message, kMsgAdminScript, static_cast<std::uint32_t>(document.size()));
    if (!adminEncrypt(key.data(), key.size(), reinterpret_cast<const std::uint8_t*>(document.data()),
                      reply->payload(), document.size())) {
        return;
    }
    auto snapshot = connectionSnapshot(connectionId);
    sendToConnection(connectionId, std::move(reply));
    std::string peer = snapshot ? addressToText(snapshot->peerAddress).value_or("") : "";
    logInfo("Remote Admin script sent to client at %s", peer.c_str());
}

void remoteExecThread(ConnectionRef requester, MessagePtr request) {
    runRemoteExec(requester, *request);
    mbedtls_platform_zeroize(request->payload(), request->payloadLength());
    messageFree(std::move(request));
    releaseRemoteExec();
}

void handleRemoteExec(std::uint16_t connectionId, const ProtocolMessage& message) {
    if (!availablePassword()) {
        logWarning("Refusing remote exec from connection %u: remote admin is off", connectionId);
        return;
    }
    if (!linkMayAdminister(connectionId)) return;
    std::optional<ConnectionRef> requester = connectionRef(connectionId);
    if (!requester || !reserveRemoteExec(connectionId)) return;
    auto holder = std::make_shared<MessagePtr>(message.clone());
    auto work = std::make_shared<WorkInFlight>(WorkInFlight::of(connectionId));
    int rc = Thread::detach("remoteExec", [requester = *requester, holder, work] {
        remoteExecThread(requester, std::move(*holder));
    });
    if (rc != 0) {
        logError("Error %d starting remote exec, %s", rc, strerror(rc));
        messageFree(std::move(*holder));
        releaseRemoteExec();
    }
}

void handleSetAdminPassword(std::uint16_t connectionId, const ProtocolMessage& message) {
    if (!availablePassword()) {
        logWarning("Refusing a new remote admin password from connection %u: remote admin is off", connectionId);
        return;
    }
    if (!linkMayAdminister(connectionId)) return;
    auto password = availablePassword();
    if (!password) return;
    AdminKey key(password->text());
    password.reset();
    // A stream cipher: the first bytes decipher alone, and more than the
    // longest password plus its end is never needed.
    const std::size_t length = std::min<std::size_t>(message.payloadLength(), kAdminPasswordMax + 1);
    SecretText fresh;
    fresh.text().assign(length, '\0');
    auto* plain = reinterpret_cast<std::uint8_t*>(fresh.text().data());
    if (!adminDecrypt(key.data(), key.size(), message.payload(), plain, length)) return;
    fresh.text().resize(std::strlen(fresh.text().c_str()));
    if (fresh.text().size() > kAdminPasswordMax || !storableClientText(fresh.text(), false)) {
        logWarning("Refusing a new remote admin password from connection %u: it has more than %zu bytes, "
                   "control characters or \"${\"",
                   connectionId, kAdminPasswordMax);
        return;
    }
    // Two changes at once must leave config.ini and the running password the same.
    static std::mutex changeLock;
    std::lock_guard<std::mutex> guard(changeLock);
    if (!setConfigProperty("RemoteAdminPassword", fresh.text())) return;
    const bool cleared = fresh.text().empty();
    replaceRemoteAdminPassword(std::move(fresh));
    if (cleared) {
        logWarning("Remote admin password cleared by connection %u: remote admin is off", connectionId);
    } else {
        logInfo("Remote admin password changed by connection %u", connectionId);
    }
}

void stopRemoteExecs() {
    RemoteExecs& execs = remoteExecs();
    {
        std::lock_guard<std::mutex> guard(execs.lock);
        execs.count.close();
        for (pid_t group : execs.groups) killShellGroup(group);
    }
    execs.count.waitIdle(std::nullopt);
}

void registerRemoteAdminHandlers(HandlerTable& table) {
    table.set(kMsgGetAdminScript, handleGetAdminScript);
    table.set(kMsgRemoteExec, handleRemoteExec);
    table.set(kMsgSetAdminPassword, handleSetAdminPassword);
}

}  // namespace tavlink
