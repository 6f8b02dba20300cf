#pragma once
// What the device requests of the clients may hold while they are pending:
// each request reserves its reply, its data copy and a fixed share for its
// records, per connection and for the whole process. A request past either
// bound is answered -12 and nothing else is held for it. Reservations are the
// connection's by its serial: a later connection that gets the same 16-bit id
// starts with none of them.
#include <cstdint>
#include <memory>
#include <utility>

#include "net/connection/connection_ref.h"
#include "net/wire/protocol_message.h"
#include "runtime/limits.h"
#include "runtime/recycled_records.h"

namespace tavlink {

// Bytes reserved for one pending request, given back when it is destroyed.
// Empty (false) when the reservation was refused.
class ReplyReservation {
public:
    ReplyReservation() = default;
    ReplyReservation(std::uint64_t serial, std::uint64_t bytes) : serial_(serial), bytes_(bytes) {}
    ~ReplyReservation() { reset(); }
    ReplyReservation(ReplyReservation&& other) noexcept
        : serial_(std::exchange(other.serial_, 0)), bytes_(std::exchange(other.bytes_, 0)) {}
    ReplyReservation& operator=(ReplyReservation&& other) noexcept;
    ReplyReservation(const ReplyReservation&) = delete;
    ReplyReservation& operator=(const ReplyReservation&) = delete;
    explicit operator bool() const { return serial_ != 0; }
    void reset();

private:
    std::uint64_t serial_ = 0;
    std::uint64_t bytes_ = 0;
};

// Empty when the connection or the process would go past its bound, or the
// connection is gone; the first refusal of a connection is logged.
ReplyReservation reserveReplyBytes(const ConnectionRef& connection, std::uint64_t bytes);
// For the connection listed with that id now.
ReplyReservation reserveReplyBytes(std::uint16_t connectionId, std::uint64_t bytes);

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

// A reply's storage that holds its request's reservation until the message
// is freed: recycled bytes, or a transfer buffer it wraps. The record itself
// is recycled too.
class ReservedMessageBuffer final : public MessageBuffer, public RecycledRecord<ReservedMessageBuffer> {
public:
    ReservedMessageBuffer(std::size_t size, ReplyReservation reservation)
        : bytes_(size), reservation_(std::move(reservation)) {}
    ReservedMessageBuffer(std::unique_ptr<MessageBuffer> inner, ReplyReservation reservation)
        : inner_(std::move(inner)), reservation_(std::move(reservation)) {}
    using RecycledRecord<ReservedMessageBuffer>::operator new;
    using RecycledRecord<ReservedMessageBuffer>::operator delete;
    std::uint8_t* data() override { return inner_ ? inner_->data() : bytes_.data(); }
    std::size_t capacity() const override { return inner_ ? inner_->capacity() : bytes_.size(); }
    std::size_t heldBytes() const override { return inner_ ? inner_->heldBytes() : bytes_.held(); }
    bool isTransferBuffer() const override { return inner_ && inner_->isTransferBuffer(); }

private:
    RecycledBytes bytes_;
    std::unique_ptr<MessageBuffer> inner_;
    ReplyReservation reservation_;
};

}  // namespace tavlink
