// JSON strings and numbers for ramsweep-plan's --json output.
#include "json_string.h"

#include <cstdio>

namespace plan {

namespace {

// The length of the well-formed UTF-8 sequence text starts with (RFC 3629:
// no overlong forms, no surrogates, nothing above U+10FFFF), or 0.
std::size_t utf8SequenceLength(std::string_view text) {
    // The text must not be empty, since byte 0 is read at once. The cast matters where char is
    // signed: 0xe2 would otherwise compare as a negative number.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        // Only the second byte's range depends on the lead: E0 80 80 would be overlong, and ED A0
        // 80 would be the surrogate U+D800.
        if (lead == 0xe0)
            secondLow = 0xa0;
        if (lead == 0xed)
            secondHigh = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        // F0 80 would begin an overlong form, and F4 90 80 80 would be U+110000, just past the
        // last code point.
        if (lead == 0xf0)
            secondLow = 0x90;
        if (lead == 0xf4)
            secondHigh = 0x8f;
    } else {
        return 0;
    }
    // The size is tested first, so a sequence cut off by the end of the text is refused before
    // byte(1) is read.
    if (text.size() < length || byte(1) < secondLow || byte(1) > secondHigh) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xbf) {
            return 0;
        }
    }
    return length;
}

}  // namespace

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c >= 0x80) {
            // Kept whole when it is well-formed UTF-8; a stray byte (a cgroup
            // name may hold any) becomes U+FFFD so the document stays valid.
            const std::size_t length = utf8SequenceLength(text.substr(at));
            if (length == 0) {
                out += "\\ufffd";
                // Only one byte is skipped and the next is judged afresh, so a cut-off E2 82 gives
                // two replacements.
                ++at;
            } else {
                out.append(text.substr(at, length));
                at += length;
            }
            continue;
        }
        ++at;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string jsonOrNull(const std::string& text) {
    return text.empty() ? "null" : jsonString(text);
}

}  // namespace plan
