#pragma once
// What the device requests of the clients may hold while they are pending:
// each request reserves its reply, its data copy and a fixed share for its
// records, per connection and for the whole process. A request past either
// bound is answered -12 and nothing else is held for it. Reservations are the
// connection's by its serial: a later connection that gets the same 16-bit id
// starts with none of them.
#include <cstdint>
#include <memory>

#include "net/connection/connection_ref.h"
#include "net/wire/protocol_message.h"
#include "runtime/limits.h"

namespace tavlink {

class ReplyReservation {
public:
    ReplyReservation(std::uint64_t serial, std::uint64_t bytes) : serial_(serial), bytes_(bytes) {}
    ~ReplyReservation();
    ReplyReservation(const ReplyReservation&) = delete;
    ReplyReservation& operator=(const ReplyReservation&) = delete;

private:
    std::uint64_t serial_;
    std::uint64_t bytes_;
};

// None when the connection or the process would go past its bound, or the
// connection is gone; the first refusal of a connection is logged.
std::unique_ptr<ReplyReservation> reserveReplyBytes(const ConnectionRef& connection, std::uint64_t bytes);
// For the connection listed with that id now.
std::unique_ptr<ReplyReservation> reserveReplyBytes(std::uint16_t connectionId, std::uint64_t bytes);

// kDefaultConnectionReplyBytes on a large host, scaled down with the
// queued-reply bound on a smaller one.
std::uint64_t defaultConnectionReplyBytes();
// The process-wide default: of the queued-reply budget the share that one
// connection's pending bound is of its queued-reply bound.
std::uint64_t defaultProcessReplyBytes();
void setReplyByteBounds(std::uint64_t perConnection, std::uint64_t processWide);
std::uint64_t reservedReplyBytes();
std::uint64_t reservedReplyBytesOf(const ConnectionRef& connection);
// The connection is going: its record goes with its last reservation.
void forgetReplyBudgetOf(const ConnectionRef& connection);

// A message buffer that holds its request's reservation until the message is freed.
class ReservedMessageBuffer final : public MessageBuffer {
public:
    ReservedMessageBuffer(std::unique_ptr<MessageBuffer> inner, std::unique_ptr<ReplyReservation> reservation)
        : inner_(std::move(inner)), reservation_(std::move(reservation)) {}
    std::uint8_t* data() override { return inner_->data(); }
    std::size_t capacity() const override { return inner_->capacity(); }
    bool isTransferBuffer() const override { return inner_->isTransferBuffer(); }

private:
    std::unique_ptr<MessageBuffer> inner_;
    std::unique_ptr<ReplyReservation> reservation_;
};

}  // namespace tavlink
