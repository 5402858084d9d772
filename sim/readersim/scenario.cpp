/*
 * Holds what the simulated reader is to do next and turns it into one Plan per request. apply()
 * splits a control line, and its handler checks all arguments before it arms a counted slot, so a
 * rejected line changes nothing. answer() uses the slots up in a fixed order: silence, then the
 * content of the reply, then damage and delivery. The reader parameters have no count and outlive
 * a reset. Nothing here locks; the simulator makes its calls with its own mutex held.
 */
#include "readersim/scenario.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

namespace readersim {

namespace {

constexpr int kMaxPauseMs = 600000;  // ten minutes: anything longer is a typo
constexpr uint8_t kBadEndByte = 0xBA;
constexpr uint8_t kGarbledHeader1 = 0x12;
constexpr uint8_t kGarbledHeader2 = 0x34;
constexpr size_t kLen251Data = 250;  // STATUS plus 250 data bytes: LEN 251

constexpr uint8_t kOpSetReaderInfo = 0x90;
constexpr uint8_t kOpGetReaderInfo = 0x91;
constexpr uint8_t kOpReadUid = 0x95;

// The words are views into `line` and last only as long as the caller's text. Blanks never produce
// an empty word, which is what lets apply() look at words[0].front().
std::vector<std::string_view> splitWords(std::string_view line)
{
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        // The cast is needed because isspace() is undefined for negative values, and a plain char
        // may be negative from 0x80 up.
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) {
            ++i;
        }
        const size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) {
            ++i;
        }
        if (i > start) {
            words.push_back(line.substr(start, i - start));
        }
    }
    return words;
}

// Takes the whole text or nothing: `12x` stops short of the end, a number too big for int sets
// `ec`, and `-5` parses but is below 0. On failure `out` keeps its value.
bool parseDecimal(std::string_view text, int maxValue, int &out)
{
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > maxValue) {
        return false;
    }
    out = value;
    return true;
}

// A count argument: absent means 1, 0 means "until reset or replaced".
bool parseCount(const std::vector<std::string_view> &args, size_t index, int &out)
{
    if (index >= args.size()) {
        out = 1;
        return true;
    }
    // The count has to be the last word, so `silent 2 3` is rejected instead of being read as 2.
    return index + 1 == args.size() && parseDecimal(args[index], 1000000000, out);
}

std::string_view withoutHexPrefix(std::string_view text)
{
    // A bare `0x` is left as it is and fails in the parse that follows, instead of becoming an
    // empty text.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    return text;
}

// One digit is enough: `5` and `05` give the same byte.
bool parseByte(std::string_view text, uint8_t &out)
{
    text = withoutHexPrefix(text);
    if (text.empty() || text.size() > 2) {
        return false;
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return false;
    }
    out = static_cast<uint8_t>(value);
    return true;
}

// Continuous hex digits ("000000AABB"), or "-" for no bytes.
bool parseHexString(std::string_view text, Bytes &out)
{
    out.clear();
    if (text == "-") {
        return true;
    }
    text = withoutHexPrefix(text);
    // Two digits make a byte, so an odd number of them is refused rather than padded.
    if (text.empty() || text.size() % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < text.size(); i += 2) {
        uint8_t byte = 0;
        // A pair is too short to have a prefix removed, so an `0x` further along in the string
        // fails here. `out` then holds the bytes read so far, and the callers reject the line.
        if (!parseByte(text.substr(i, 2), byte)) {
            return false;
        }
        out.push_back(byte);
    }
    return true;
}

// Overwrites what the slot held, including any uses it had left.
template <typename T>
void arm(Counted<T> &slot, T value, int count)
{
    slot.value = std::move(value);
    slot.remaining = count;
    slot.active = true;
}

// Uses up one application of `slot`; false when it is not armed.
template <typename T>
bool take(Counted<T> &slot, T &value)
{
    if (!slot.active) {
        return false;
    }
    // Copied, not moved, since the slot may have to give the same value again.
    value = slot.value;
    // With a count of 2, the first use leaves 1 and the second reaches 0 and disarms the slot. A
    // count that starts at 0 skips the decrement and does not run out.
    if (slot.remaining > 0 && --slot.remaining == 0) {
        slot.active = false;
    }
    return true;
}

CommandOutcome applied(std::string_view line)
{
    return {CommandOutcome::Applied, "control: " + std::string(line), 0};
}

CommandOutcome rejected(std::string_view usage)
{
    return {CommandOutcome::Rejected, "usage: " + std::string(usage), 0};
}

// garble() compares its argument with these words and applyGarble() logs them. A new kind needs a
// case here, one in applyGarble() and an entry in kKinds.
const char *garbleName(Garble kind)
{
    switch (kind) {
    case Garble::Checksum:
        return "checksum";
    case Garble::EndByte:
        return "end";
    case Garble::Len0:
        return "len0";
    case Garble::Len251:
        return "len251";
    case Garble::Header:
        return "header";
    case Garble::Extra:
        return "extra";
    }
    return "?";
}

// Covers offsets 1 to size - 3, that is, all but the start byte, the checksum itself and the end
// byte. It has to run after the other bytes are final.
void fixChecksum(Bytes &frame)
{
    frame[frame.size() - 2] = xorOf(frame.data() + 1, frame.size() - 3);
}

}  // namespace

uint8_t xorOf(const uint8_t *data, size_t size)
{
    uint8_t x = 0;
    for (size_t i = 0; i < size; ++i) {
        x ^= data[i];
    }
    return x;
}

Bytes replyFrame(uint8_t status, const Bytes &data)
{
    // For STATUS 01 and the single data byte 01 this is 1 + 1 + 6 = 8 bytes: AA 00 00 02 01 01 02
    // BB. LEN is one byte, so `data` may hold at most 254.
    Bytes frame(data.size() + 1 + kFrameOverhead, 0x00);  // LEN = data + STATUS
    frame[0] = kStartByte;
    frame[3] = static_cast<uint8_t>(data.size() + 1);
    frame[4] = status;
    std::copy(data.begin(), data.end(), frame.begin() + 5);
    frame.back() = kEndByte;
    fixChecksum(frame);
    return frame;
}

std::string hexBytes(const uint8_t *data, size_t size)
{
    std::string text;
    text.reserve(size * 3);
    for (size_t i = 0; i < size; ++i) {
        // Room for a space, two digits and the terminating null.
        char pair[4];
        snprintf(pair, sizeof pair, i == 0 ? "%02X" : " %02X", unsigned{data[i]});
        text += pair;
    }
    return text;
}

// Handlers return a default outcome for success, and the last line replaces it with a note quoting
// the control line. Sleep, quit and hangup change nothing here; their outcome asks the caller to
// act.
CommandOutcome Scenario::apply(std::string_view line)
{
    const std::vector<std::string_view> words = splitWords(line);
    if (words.empty() || words[0].front() == '#') {
        // The empty text keeps blank lines and comments out of the log.
        return {CommandOutcome::Applied, "", 0};
    }
    const std::string_view name = words[0];
    const std::vector<std::string_view> args(words.begin() + 1, words.end());

    CommandOutcome outcome;
    if (name == "card") {
        outcome = card(args);
    } else if (name == "nocard") {
        if (!args.empty()) {
            return rejected("nocard");
        }
        cards_.clear();
    } else if (name == "error") {
        outcome = error(args);
    } else if (name == "data") {
        outcome = data(args);
    } else if (name == "raw") {
        outcome = raw(args);
    } else if (name == "silent" || name == "stray" || name == "split" || name == "late") {
        outcome = delivery(name, args);
    } else if (name == "garble") {
        outcome = garble(args);
    } else if (name == "params") {
        outcome = setParams(args);
    } else if (name == "reset") {
        if (!args.empty()) {
            return rejected("reset");
        }
        reset();
    } else if (name == "sleep") {
        int ms = 0;
        if (args.size() != 1 || !parseDecimal(args[0], kMaxPauseMs, ms)) {
            return rejected("sleep MS");
        }
        return {CommandOutcome::Sleep, "control: " + std::string(line), ms};
    } else if (name == "quit") {
        return {CommandOutcome::Quit, "control: quit", 0};
    } else if (name == "hangup") {
        if (!args.empty()) {
            return rejected("hangup");
        }
        return {CommandOutcome::Hangup, "control: hangup", 0};
    } else {
        return {CommandOutcome::Rejected, "unknown command: " + std::string(name), 0};
    }
    if (outcome.kind == CommandOutcome::Rejected) {
        return outcome;
    }
    return applied(line);
}

CommandOutcome Scenario::card(const std::vector<std::string_view> &args)
{
    Bytes printed;
    int count = 0;
    // `-` parses as no bytes, so it is the size check that refuses it here.
    if (args.empty() || !parseHexString(args[0], printed) ||
        (printed.size() != 4 && printed.size() != 7) || !parseCount(args, 1, count)) {
        return rejected("card HEX [N]  (HEX: 8 or 14 hex digits)");
    }
    // The daemon prints the UID reversed, so the wire carries it the other
    // way round.
    std::reverse(printed.begin(), printed.end());
    Counted<Bytes> entry;
    arm(entry, std::move(printed), count);
    // Cards are queued, unlike the other commands, which overwrite their slot.
    cards_.push_back(std::move(entry));
    return {};
}

CommandOutcome Scenario::error(const std::vector<std::string_view> &args)
{
    uint8_t opcode = 0;
    uint8_t code = 0;
    int count = 0;
    if (args.size() < 2 || !parseByte(args[0], opcode) || !parseByte(args[1], code) ||
        !parseCount(args, 2, count)) {
        return rejected("error OPCODE CODE [N]");
    }
    // The map creates the slot on first use, so this comes after the checks. A used-up slot stays
    // in the map, inactive, until it is armed again or reset.
    arm(errors_[opcode], code, count);
    return {};
}

CommandOutcome Scenario::data(const std::vector<std::string_view> &args)
{
    uint8_t opcode = 0;
    Bytes bytes;
    int count = 0;
    // 249 data bytes and STATUS make LEN 250, one less than the LEN that `garble len251` produces.
    if (args.size() < 2 || !parseByte(args[0], opcode) || !parseHexString(args[1], bytes) ||
        bytes.size() > 249 || !parseCount(args, 2, count)) {
        return rejected("data OPCODE HEX|- [N]");
    }
    arm(data_[opcode], std::move(bytes), count);
    return {};
}

CommandOutcome Scenario::raw(const std::vector<std::string_view> &args)
{
    Bytes bytes;
    int count = 0;
    // An empty frame in a Plan means that nothing is sent, so raw needs at least one byte; silence
    // has its own command.
    if (args.empty() || !parseHexString(args[0], bytes) || bytes.empty() ||
        !parseCount(args, 1, count)) {
        return rejected("raw HEX [N]");
    }
    arm(raw_, std::move(bytes), count);
    return {};
}

// Handles two forms: silent and stray take only a count, while split and late need the
// milliseconds first.
CommandOutcome Scenario::delivery(std::string_view name, const std::vector<std::string_view> &args)
{
    int count = 0;
    if (name == "silent" || name == "stray") {
        if (!parseCount(args, 0, count)) {
            return rejected(std::string(name) + " [N]");
        }
        arm(name == "silent" ? silent_ : stray_, true, count);
        return {};
    }
    int ms = 0;
    if (args.empty() || !parseDecimal(args[0], kMaxPauseMs, ms) || !parseCount(args, 1, count)) {
        return rejected(std::string(name) + " MS [N]");
    }
    arm(name == "split" ? split_ : late_, ms, count);
    return {};
}

CommandOutcome Scenario::garble(const std::vector<std::string_view> &args)
{
    static constexpr Garble kKinds[] = {Garble::Checksum, Garble::EndByte, Garble::Len0,
                                        Garble::Len251,   Garble::Header,  Garble::Extra};
    int count = 0;
    // With a bad count, an unknown kind or no argument at all, control falls through to the one
    // usage message at the end.
    if (!args.empty() && parseCount(args, 1, count)) {
        for (const Garble kind : kKinds) {
            if (args[0] == garbleName(kind)) {
                arm(garble_, kind, count);
                return {};
            }
        }
    }
    return rejected("garble checksum|end|len0|len251|header|extra [N]");
}

CommandOutcome Scenario::setParams(const std::vector<std::string_view> &args)
{
    // Filled separately, so that a bad last byte does not leave the first three already changed.
    ReaderParams next;
    if (args.size() != 4 || !parseByte(args[0], next.tRelay) || !parseByte(args[1], next.tLight) ||
        !parseByte(args[2], next.tBuzzer) || !parseByte(args[3], next.status)) {
        return rejected("params R L B S  (hex bytes)");
    }
    params_ = next;
    return {};
}

void Scenario::reset()
{
    // Assigning a fresh object clears the slots, the maps and the card queue together, and would
    // also clear any field added later. Only the parameters are carried over.
    const ReaderParams kept = params_;
    *this = Scenario{};
    params_ = kept;
}

Plan Scenario::answer(const Bytes &request)
{
    Plan plan;
    // Relies on a checked frame with LEN of at least 1. In the shortest, AA 00 00 01 95 94 BB, the
    // opcode is 95 and the range after it is empty.
    const uint8_t opcode = request[4];
    const Bytes requestData(request.begin() + 5, request.end() - 2);

    bool on = false;
    // Returns before any other slot is touched, so a silent request uses up no card, error or
    // delivery count and stores no parameters.
    if (take(silent_, on)) {
        plan.notes.push_back("silent: no reply");
        return plan;
    }

    Bytes bytes;
    uint8_t code = 0;
    // A raw reply leaves the error, data, card and garble slots for later requests; stray, late
    // and split below still apply to it and are used up.
    if (take(raw_, bytes)) {
        plan.frame = std::move(bytes);
        plan.notes.push_back("raw reply");
    } else {
        // An error comes before data for the same opcode, and a slot that is used up lets the next
        // choice through. Either one bypasses defaultReply(), so an error for 0x95 does not use up
        // a card, and one for 0x90 stores no parameters.
        if (auto it = errors_.find(opcode); it != errors_.end() && take(it->second, code)) {
            plan.frame = replyFrame(kErrorStatus, Bytes{code});
            char note[40];
            snprintf(note, sizeof note, "error %02X", unsigned{code});
            plan.notes.push_back(note);
        } else if (auto dt = data_.find(opcode); dt != data_.end() && take(dt->second, bytes)) {
            plan.frame = replyFrame(0x00, bytes);
        } else {
            plan.frame = defaultReply(opcode, requestData, plan);
        }
        // Kept inside this branch because applyGarble() needs a full frame, and raw bytes can be
        // as short as one.
        applyGarble(plan);
    }

    if (take(stray_, on)) {
        plan.stray = Bytes{kStrayByte};
    }
    int ms = 0;
    if (take(late_, ms)) {
        plan.lateMs = ms;
        plan.notes.push_back("late " + std::to_string(ms) + " ms");
    }
    if (take(split_, ms)) {
        plan.splitMs = ms;
        // Counts the bytes of the frame alone, after any garbling; the simulator adds the stray
        // byte when it works out where to pause.
        plan.notes.push_back("split: pause " + std::to_string(ms) + " ms after " +
                             std::to_string(plan.frame.size() / 2) + " bytes");
    }
    return plan;
}

// Besides building the reply, this does what the request asks of the reader: a poll uses up one
// read of the front card, and 0x90 stores parameters. That has happened even if the reply is then
// garbled or fails to go out.
Bytes Scenario::defaultReply(uint8_t opcode, const Bytes &requestData, Plan &plan)
{
    switch (opcode) {
    case kOpReadUid: {
        if (cards_.empty()) {
            return replyFrame(kErrorStatus, Bytes{kNoCardCode});
        }
        Bytes uid;
        take(cards_.front(), uid);
        // A card given with N = 2 stays in front after its first poll and leaves after the second,
        // so the third poll reads the next card.
        if (!cards_.front().active) {
            cards_.pop_front();
        }
        Bytes data{0x00, 0x00, 0x00};
        data.insert(data.end(), uid.begin(), uid.end());
        // Turned back into the order of the `card` command, so the note names the card as it was
        // typed: 1A 2B 3C 4D on the wire is logged as 4D3C2B1A.
        Bytes printed(uid.rbegin(), uid.rend());
        std::string number = hexBytes(printed.data(), printed.size());
        number.erase(std::remove(number.begin(), number.end(), ' '), number.end());
        plan.notes.push_back("card " + number);
        return replyFrame(0x00, data);
    }
    case kOpGetReaderInfo:
        return replyFrame(0x00, Bytes{params_.tRelay, params_.tLight, params_.tBuzzer, 0x00, 0x01,
                                      params_.status});
    case kOpSetReaderInfo:
        // Six bytes are needed because the status is at offset 5; bytes 3 and 4 are ignored. A
        // shorter request changes nothing but still gets STATUS 00.
        if (requestData.size() >= 6) {
            params_ = ReaderParams{requestData[0], requestData[1], requestData[2], requestData[5]};
            char note[64];
            snprintf(note, sizeof note, "params stored: %02X %02X %02X %02X",
                     unsigned{params_.tRelay}, unsigned{params_.tLight}, unsigned{params_.tBuzzer},
                     unsigned{params_.status});
            plan.notes.push_back(note);
        } else {
            plan.notes.push_back("params kept: request has fewer than 6 data bytes");
        }
        return replyFrame(0x00, {});
    default:
        return replyFrame(0x00, {});
    }
}

// Expects a frame built by replyFrame(), at least 7 bytes long; the offsets below count on that.
void Scenario::applyGarble(Plan &plan)
{
    Garble kind{};
    if (!take(garble_, kind)) {
        return;
    }
    plan.notes.push_back(std::string("garble ") + garbleName(kind));
    Bytes &frame = plan.frame;
    switch (kind) {
    case Garble::Checksum:
        // Inverting all bits makes the checksum wrong whatever it was: 02 becomes FD.
        frame[frame.size() - 2] ^= 0xFF;
        break;
    case Garble::EndByte:
        frame.back() = kBadEndByte;
        break;
    case Garble::Len0:
        // Well formed but for its LEN: the checksum over 00 00 00 is 00.
        frame = Bytes{kStartByte, 0x00, 0x00, 0x00, 0x00, kEndByte};
        break;
    case Garble::Len251: {
        // Complete and with a matching checksum, so only the LEN limit keeps
        // a receiver inside a 256-byte buffer.
        Bytes data(frame.begin() + 5, frame.end() - 2);
        // Keeps STATUS and the data and fills up with zeros. Nothing is cut off, as a reply holds
        // at most 249 data bytes before this.
        data.resize(kLen251Data, 0x00);
        frame = replyFrame(frame[4], data);
        break;
    }
    case Garble::Header:
        frame[1] = kGarbledHeader1;
        frame[2] = kGarbledHeader2;
        // Recomputed so that only the header differs from a normal reply: no card becomes AA 12 34
        // 02 01 01 24 BB.
        fixChecksum(frame);
        break;
    case Garble::Extra:
        // The frame itself stays intact; the simulator appends these bytes to the same burst.
        plan.extra = kExtraBytes;
        break;
    }
}

}  // namespace readersim
