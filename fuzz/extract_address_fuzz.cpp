// One line of an IP-check reply; what is found must be its first dotted quad, the same whether
// the line comes whole or in pieces, and the scan alone writes nothing.

#include "fuzz_support.h"
#include "http/extract_address.h"
#include "settings/last_address.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{

constexpr size_t LONGEST_ADDRESS = 15;
constexpr int FILE_LINE_SIZE = 64;

// The octets of a "%d.%d.%d.%d" text with values 0 to 255, first octet lowest; else false.
bool read_dotted_quad(const char *text, uint32_t *address)
{
    uint32_t result = 0;
    const char *p = text;
    for (int octet = 0; octet < 4; octet++) {
        if (octet > 0 && *p++ != '.')
            return false;
        if (*p < '0' || *p > '9')
            return false;
        // A lone "0" is an octet but "01" is not, so this reader is stricter than
        // first_dotted_quad: what the agent stores must carry no leading zeros.
        if (*p == '0' && p[1] >= '0' && p[1] <= '9')
            return false;
        uint32_t value = 0;
        int digits = 0;
        // Stops after a fourth digit, which keeps value at 9999 or less and still lets the test
        // below tell that the octet was too long.
        for (; *p >= '0' && *p <= '9' && digits < 4; p++, digits++)
            value = value * 10 + static_cast<uint32_t>(*p - '0');
        if (digits > 3 || value > 255)
            return false;
        result |= value << (8 * octet);
    }
    *address = result;
    // Text after the fourth octet makes it no address.
    return *p == '\0';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Four digit runs joined by single dots, each worth 255 at most (leading zeros allowed).
bool first_dotted_quad(const char *text, uint32_t *address)
{
    for (const char *start = text; *start != '\0'; start++) {
        if (!is_digit(*start) || (start > text && is_digit(start[-1])))
            continue;
        const char *p = start;
        uint32_t result = 0;
        int octet = 0;
        for (; octet < 4; octet++) {
            if (octet > 0 && *p++ != '.')
                break;
            if (!is_digit(*p))
                break;
            uint32_t value = 0;
            // The whole run is consumed, but value stops growing once it is past 255. It reaches
            // 2559 at most, so a run of any length cannot wrap round to a small number.
            for (; is_digit(*p); p++)
                if (value <= 255)
                    value = value * 10 + static_cast<uint32_t>(*p - '0');
            if (value > 255)
                break;
            result |= value << (8 * octet);
        }
        // Only a loop that met no break gets to 4. What follows the quad is not looked at:
        // "1.2.3.4.5" gives 1.2.3.4.
        if (octet == 4) {
            *address = result;
            return true;
        }
    }
    return false;
}

// A missing file gives "(no file)" and an empty one gives empty text, so the caller can tell that
// no file was created at all.
std::string recorded_address()
{
    char line[FILE_LINE_SIZE] = {};
    FILE *file = fopen("LASTIP.TXT", "r");
    if (file == nullptr)
        return "(no file)";
    if (fgets(line, sizeof line, file) == nullptr)
        line[0] = '\0';
    fclose(file);
    return line;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_log();
    fuzz::enter_scratch_folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string piece(reinterpret_cast<const char *>(data), size);
    // Both traces of the previous input are removed, so whatever is found after the call was put
    // there by this one.
    memset(current_address, 0, sizeof current_address);
    unlink("LASTIP.TXT");

    // c_str() ends the line at the first NUL in the input; the model and the scan in pieces below
    // read the same shortened text.
    int result = extract_address(piece.c_str());

    uint32_t expected = 0;
    bool found = first_dotted_quad(piece.c_str(), &expected);
    size_t length = strnlen(current_address, ADDRESS_SIZE);
    fuzz::require(length < ADDRESS_SIZE, "current_address is terminated inside its buffer");
    fuzz::require(recorded_address() == "(no file)", "the scan writes no file");
    if (length == 0) {
        fuzz::require(!found, "a dotted quad in the piece is found");
        fuzz::require(result == 0, "no address found gives 0");
        // current_address is still empty on this path, so it needs no clearing before the second
        // scan.
        address_scan scan = {};
        fuzz::feed_in_pieces(scan, scan_address_bytes, piece.c_str(), strlen(piece.c_str()));
        fuzz::require(end_address_line(scan) == 0, "the line in pieces gives none either");
        fuzz::require(current_address[0] == '\0', "nothing is stored for a line without one");
        return 0;
    }
    fuzz::require(result == 1, "an address found gives 1");
    fuzz::require(length <= LONGEST_ADDRESS, "an address has at most 15 characters");
    uint32_t written = 0;
    fuzz::require(read_dotted_quad(current_address, &written), "an address is a dotted quad");
    fuzz::require(found && expected == written, "the address found is the first in the piece");

    // The first result is copied before the buffer is cleared, so the scan in pieces has to
    // produce the address again by itself.
    std::string whole = current_address;
    memset(current_address, 0, sizeof current_address);
    address_scan scan = {};
    fuzz::feed_in_pieces(scan, scan_address_bytes, piece.c_str(), strlen(piece.c_str()));
    fuzz::require(end_address_line(scan) == 1, "the line in pieces gives an address too");
    fuzz::require(whole == current_address, "the line in pieces gives the same address");
    return 0;
}
