// The simulated card-reader module's behaviour: which reply each request
// gets, and how that reply is delivered. Pure logic, no I/O: the simulator
// feeds it control lines and valid request frames and carries out the plans
// it hands back.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace readersim {

using Bytes = std::vector<uint8_t>;

// Frame layout shared by both directions: 0xAA, two header bytes, LEN,
// CMD/STATUS, data, XOR over offsets 1..LEN+3, 0xBB.
constexpr uint8_t kStartByte = 0xAA;
constexpr uint8_t kEndByte = 0xBB;
constexpr size_t kFrameOverhead = 6;

// The reply to a poll when no card is in the field: STATUS 01 with the
// error code 01.
constexpr uint8_t kErrorStatus = 0x01;
constexpr uint8_t kNoCardCode = 0x01;
// What `stray` puts in front of a reply, and what `garble extra` puts after.
constexpr uint8_t kStrayByte = 0xFF;
inline const Bytes kExtraBytes{0xCC, 0xDD, 0xEE};

uint8_t xorOf(const uint8_t *data, size_t size);
// A reply frame with header bytes 00 00.
Bytes replyFrame(uint8_t status, const Bytes &data);
// "AA 00 00 01 95 94 BB"
std::string hexBytes(const uint8_t *data, size_t size);

// How one request is answered: the bytes in the order they go out, where the
// sending pauses, and notes for the log. `frame` is empty when nothing is
// sent at all.
struct Plan {
    Bytes stray;       // sent first, logged on a line of its own
    Bytes frame;       // the reply frame (possibly garbled) or raw bytes
    Bytes extra;       // sent right after the frame, logged on a line of its own
    int lateMs = 0;    // pause before the first byte
    int splitMs = -1;  // pause in the middle of the frame, when >= 0
    std::vector<std::string> notes;
};

enum class Garble { Checksum, EndByte, Len0, Len251, Header, Extra };

// A count of 0 means "until reset or replaced".
template <typename T>
struct Counted {
    T value{};
    int remaining = 0;
    bool active = false;
};

struct ReaderParams {
    uint8_t tRelay = 0;
    uint8_t tLight = 0;
    uint8_t tBuzzer = 0;
    uint8_t status = 0;
};

struct CommandOutcome {
    enum Kind { Applied, Quit, Sleep, Rejected, Hangup } kind = Applied;
    std::string text;  // note for the log, or the reason a line was rejected
    int sleepMs = 0;
};

class Scenario {
public:
    // Applies one control line (blank lines and lines starting with '#' are
    // accepted and do nothing).
    CommandOutcome apply(std::string_view line);
    // Plans the answer to one valid request frame (LEN + 6 bytes).
    Plan answer(const Bytes &request);

    ReaderParams params() const { return params_; }

private:
    CommandOutcome card(const std::vector<std::string_view> &args);
    CommandOutcome error(const std::vector<std::string_view> &args);
    CommandOutcome data(const std::vector<std::string_view> &args);
    CommandOutcome raw(const std::vector<std::string_view> &args);
    CommandOutcome delivery(std::string_view name, const std::vector<std::string_view> &args);
    CommandOutcome garble(const std::vector<std::string_view> &args);
    CommandOutcome setParams(const std::vector<std::string_view> &args);
    void reset();

    Bytes defaultReply(uint8_t opcode, const Bytes &requestData, Plan &plan);
    void applyGarble(Plan &plan);

    std::deque<Counted<Bytes>> cards_;  // UID bytes in wire order
    std::map<uint8_t, Counted<uint8_t>> errors_;
    std::map<uint8_t, Counted<Bytes>> data_;
    Counted<Bytes> raw_;
    Counted<bool> silent_;
    Counted<bool> stray_;
    Counted<int> split_;
    Counted<int> late_;
    Counted<Garble> garble_;
    ReaderParams params_;
};

}  // namespace readersim
