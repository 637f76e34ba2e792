/*
 * Formats a byte count with integer arithmetic alone, so no floating-point error can shift a
 * rounding. The magnitude is scaled by the unit's fraction digits, divided once with rounding, and
 * then split into whole and fraction digits.
 */
#include "Foundation/ByteCountFormatter.hpp"

#include <array>

namespace tarnwick {

namespace {

// Byte counts near the int64 limit times 100 need more than 64 bits.
__extension__ typedef unsigned __int128 Wide;

struct Unit {
    const char* name;
    Wide base;
    int fractionDigits;
};

constexpr Wide pow10(int n) {
    Wide v = 1;
    while (n-- > 0) v *= 10;
    return v;
}

// Must stay in ascending order: the unit search and the step to the next unit both rely on it.
constexpr std::array<Unit, 6> units{{
    {"KB", pow10(3), 0},
    {"MB", pow10(6), 1},
    {"GB", pow10(9), 2},
    {"TB", pow10(12), 2},
    {"PB", pow10(15), 2},
    {"EB", pow10(18), 2},
}};

// value / divisor rounded half to even, as the platform's number formatting does.
Wide roundedQuotient(Wide value, Wide divisor) {
    const Wide q = value / divisor;
    const Wide r = value % divisor;
    // A tie goes to the even neighbour: 2,500 bytes give 2 KB, 3,500 give 4 KB.
    if (r * 2 > divisor || (r * 2 == divisor && q % 2 == 1)) return q + 1;
    return q;
}

std::string decimal(Wide v) {
    if (v == 0) return "0";
    std::string digits;
    while (v > 0) {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return digits;
}

}  // namespace

std::string ByteCountFormatter::fileSize(std::int64_t bytes) {
    if (bytes == 0) return "Zero KB";
    const bool negative = bytes < 0;
    // Magnitude without overflow for the smallest int64.
    const Wide magnitude =
        negative ? static_cast<Wide>(-(bytes + 1)) + 1 : static_cast<Wide>(bytes);
    const std::string sign = negative ? "-" : "";
    if (magnitude < 1000) return sign + decimal(magnitude) + (magnitude == 1 ? " byte" : " bytes");

    std::size_t index = 0;
    while (index + 1 < units.size() && magnitude >= units[index + 1].base) ++index;
    Wide scaled = 0;
    // Each pass rounds from the exact magnitude, not from the previous rounded value. For 999,999
    // the second pass computes 9,999,990 / 1,000,000, rounded to 10 tenths, which prints as "1
    // MB".
    for (;;) {
        const Unit& unit = units[index];
        const Wide scale = pow10(unit.fractionDigits);
        scaled = roundedQuotient(magnitude * scale, unit.base);
        // 999,999 bytes round to 1000 KB: shown as the next unit instead.
        if (scaled >= 1000 * scale && index + 1 < units.size()) {
            ++index;
            continue;
        }
        break;
    }
    const Unit& unit = units[index];
    const Wide scale = pow10(unit.fractionDigits);
    std::string text = decimal(scaled / scale);
    if (unit.fractionDigits > 0) {
        std::string fraction = decimal(scaled % scale);
        // Puts back the leading zeros that decimal() loses: 1,050,000,000 scales to 105, the
        // remainder 5 becomes "05", and the text is "1.05 GB".
        fraction.insert(fraction.begin(), static_cast<std::size_t>(unit.fractionDigits) - fraction.size(), '0');
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
        if (!fraction.empty()) text += "." + fraction;
    }
    return sign + text + " " + unit.name;
}

}  // namespace tarnwick
