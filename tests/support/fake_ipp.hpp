#pragma once
// The bytes of a fake IPP spooler's answers (served with cpp-httplib), for what a real spooler
// does not say on cue: a refusal of one document, a cancel in between, another value tag.
#include <cstdint>
#include <string>

namespace kp::test {

// One attribute: its value tag, name and value bytes. An empty name goes on with the values of
// the attribute before it.
inline std::string ipp_attribute(char tag, const std::string& name, const std::string& value) {
    std::string r(1, tag);
    r.push_back(static_cast<char>(name.size() >> 8));
    r.push_back(static_cast<char>(name.size() & 0xFF));
    r += name;
    r.push_back(static_cast<char>(value.size() >> 8));
    r.push_back(static_cast<char>(value.size() & 0xFF));
    r += value;
    return r;
}

// An integer (tag 0x21) or enum (0x23) value.
inline std::string ipp_int(std::uint32_t value) {
    std::string r;
    for (int shift : {24, 16, 8, 0}) r.push_back(static_cast<char>((value >> shift) & 0xFF));
    return r;
}

// A nameWithLanguage (tag 0x36) or textWithLanguage (0x35) value.
inline std::string ipp_with_language(const std::string& language, const std::string& text) {
    std::string r;
    for (const std::string* part : {&language, &text}) {
        r.push_back(static_cast<char>(part->size() >> 8));
        r.push_back(static_cast<char>(part->size() & 0xFF));
        r += *part;
    }
    return r;
}

// An IPP answer with the status (and its message, when there is one) to the given request
// (same request id), with more groups after the operation attributes.
inline std::string ipp_answer(const std::string& request, std::uint16_t status,
                              const std::string& message = "", const std::string& more = "") {
    std::string r("\x02\x00", 2);
    r.push_back(static_cast<char>(status >> 8));
    r.push_back(static_cast<char>(status & 0xFF));
    r += request.size() >= 8 ? request.substr(4, 4) : std::string(4, '\0');
    r.push_back('\x01');  // operation attributes
    r += ipp_attribute('\x47', "attributes-charset", "utf-8");
    r += ipp_attribute('\x48', "attributes-natural-language", "en");
    if (!message.empty()) r += ipp_attribute('\x41', "status-message", message);
    r += more;
    r.push_back('\x03');  // end of attributes
    return r;
}

inline std::uint16_t ipp_operation(const std::string& request) {
    if (request.size() < 4) return 0;
    return static_cast<std::uint16_t>(static_cast<unsigned char>(request[2]) << 8 |
                                      static_cast<unsigned char>(request[3]));
}

// A job attributes group with one integer (0x21) or enum (0x23) attribute.
inline std::string job_group(char tag, const std::string& name, std::uint32_t value) {
    return std::string(1, '\x02') + ipp_attribute(tag, name, ipp_int(value));
}

// The operations the fakes answer.
inline constexpr std::uint16_t kCreateJob = 0x0005;
inline constexpr std::uint16_t kSendDocument = 0x0006;
inline constexpr std::uint16_t kCancelJob = 0x0008;
inline constexpr std::uint16_t kGetJobAttributes = 0x0009;
inline constexpr std::uint16_t kGetJobs = 0x000A;

}  // namespace kp::test
