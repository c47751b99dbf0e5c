// Small helpers the driver modules share (each module compiles its own copy).
#pragma once

#include <cstdint>
#include <string_view>

#include "dbbrowser/sqldriver.h"

// Days from 1970-01-01 to a proleptic Gregorian date.
inline int64_t vsqlDaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Counts days with years that start in March, so the leap day is the last day of its year;
    // e.g. 1970-03-01 gives era 4, yoe 370, doy 0, doe 135139, and 584388 + 135139 − 719468 = 59.
    y -= m <= 2;
    // Rounds the division toward minus infinity for negative years, so each 400-year era starts at
    // a multiple of 400.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly n decimal digits starting at at into out; returns false if the text is too short
// or any character is not a digit, and out may then be partly written.
inline bool vsqlDigits(std::string_view s, size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; i++) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// "YYYY-MM-DD[ HH:MM:SS[.ffffff]][+HH[:MM[:SS]]]" as PostgreSQL and MySQL write dates and times in
// the ISO style; false for anything else (infinity, BC dates, other styles).
inline bool vsqlParseTime(std::string_view s, bool withTime, bool withZone, vsql_value* out) {
    int y, mo, d;
    if (!vsqlDigits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !vsqlDigits(s, 5, 2, mo) || s[7] != '-' ||
        !vsqlDigits(s, 8, 2, d))
        return false;
    // at tracks how much of the string has been consumed, and it must reach the end for the parse
    // to succeed.
    size_t at = 10;
    int h = 0, mi = 0, se = 0;
    int64_t nanos = 0;
    if (withTime) {
        if (s.size() < 19 || s[10] != ' ' || !vsqlDigits(s, 11, 2, h) || s[13] != ':' || !vsqlDigits(s, 14, 2, mi) ||
            s[16] != ':' || !vsqlDigits(s, 17, 2, se))
            return false;
        at = 19;
        if (at < s.size() && s[at] == '.') {
            at++;
            // Each fraction digit is worth a tenth of the one before, starting at 10^8 ns; e.g.
            // ".5" gives 500000000 and ".123456" gives 123456000. From the tenth digit on, scale
            // is 0, so those digits are read but add nothing.
            int64_t scale = 100000000;
            while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
                nanos += (s[at] - '0') * scale;
                scale /= 10;
                at++;
            }
        }
    }
    int offset = 0;
    if (withZone) {
        if (at >= s.size() || (s[at] != '+' && s[at] != '-')) return false;
        int sign = s[at] == '-' ? -1 : 1;
        int oh = 0, om = 0, os = 0;
        if (!vsqlDigits(s, at + 1, 2, oh)) return false;
        at += 3;
        if (at < s.size() && s[at] == ':') {
            if (!vsqlDigits(s, at + 1, 2, om)) return false;
            at += 3;
        }
        if (at < s.size() && s[at] == ':') {
            if (!vsqlDigits(s, at + 1, 2, os)) return false;
            at += 3;
        }
        // For example, "+05:30" gives 19800 and "-03" gives -10800.
        offset = sign * (oh * 3600 + om * 60 + os);
    }
    // Month and day are checked only against 1–12 and 1–31; the end check rejects anything left
    // over, such as a " BC" suffix.
    if (at != s.size() || mo < 1 || mo > 12 || d < 1 || d > 31) return false;
    int64_t secs = vsqlDaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se;
    out->kind = VSQL_TIME;
    // i holds seconds since the epoch in UTC: the written local time minus its offset.
    out->i = secs - offset;
    out->nsec = static_cast<int32_t>(nanos);
    out->utc_offset = offset;
    return true;
}

// Returns the value of one hex digit in either case, or -1.
inline int vsqlHexDigit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

