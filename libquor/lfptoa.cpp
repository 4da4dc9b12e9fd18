// Decimal text of the fixed-point forms: lfp (32.32) and sfp (16.16).
#include <quor/lib_strbuf.h>
#include <quor/textconv.h>

#include <algorithm>
#include <array>

namespace {

// A row of decimal digit cells: integer digits fill the cells up to a fixed
// position from the right, fraction digits follow it.
template <std::size_t N> struct DigitCells {
    std::array<unsigned char, N> cell{};
    std::size_t start; // first produced integer digit
    std::size_t end;   // one past the last produced digit

    // Adds one to the last produced digit, carrying through nines leftwards.
    void round_up() {
        std::size_t i = end;
        while (i > 0) {
            --i;
            if (cell[i] < 9) {
                ++cell[i];
                start = std::min(start, i);
                return;
            }
            cell[i] = 0;
        }
    }

    // '-' when negative, the digits without leading zeros (one kept before
    // the point), and the point when fraction digits follow it.
    char* render(bool negative, std::size_t point) const {
        std::size_t first = std::min(start, point - 1);
        while (first < point - 1 && cell[first] == 0) {
            ++first;
        }
        char* buf = lib_getbuf();
        std::size_t n = 0;
        if (negative) {
            buf[n++] = '-';
        }
        for (std::size_t i = first; i < end && n < LIB_BUFLENGTH - 2; ++i) {
            if (i == point) {
                buf[n++] = '.';
            }
            buf[n++] = static_cast<char>('0' + cell[i]);
        }
        return buf;
    }
};

// Shared by the lfp and sfp forms: `int_cells` cells of integer digits,
// `max_frac` cells for fraction digits, `frac_bits` bits in the fraction.
template <std::size_t N>
char* fixed_to_text(uint32_t ipart, uint64_t frac, unsigned frac_bits, std::size_t int_cells,
                    int max_frac, bool negative, short ndec, bool msec) {
    DigitCells<N> d;
    std::size_t pos = int_cells;
    while (ipart != 0 && pos > 0) {
        d.cell[--pos] = static_cast<unsigned char>(ipart % 10);
        ipart /= 10;
    }
    d.start = pos;

    int owed = ndec < 0 ? 0 : ndec;
    std::size_t point = int_cells;
    if (msec) {
        owed += 3;
        point += 3;
    }
    owed = std::min(owed, max_frac);

    const uint64_t mask = (uint64_t{1} << frac_bits) - 1;
    std::size_t idx = int_cells;
    while (owed > 0 && frac != 0) {
        frac *= 10;
        d.cell[idx++] = static_cast<unsigned char>(frac >> frac_bits);
        frac &= mask;
        --owed;
    }
    d.end = idx + static_cast<std::size_t>(owed); // owed digits are zeros
    if (owed == 0 && (frac >> (frac_bits - 1)) != 0) {
        d.round_up();
    }
    return d.render(negative, point);
}

// Two's complement of the 64-bit value seconds.fraction.
void negate(uint32_t* fpi, uint32_t* fpf) {
    uint64_t v = (uint64_t{*fpi} << 32) | *fpf;
    v = ~v + 1;
    *fpi = static_cast<uint32_t>(v >> 32);
    *fpf = static_cast<uint32_t>(v);
}

char* signed_lfp_to_text(uint32_t fpi, uint32_t fpf, short ndec, int msec) {
    bool negative = (fpi & 0x80000000u) != 0;
    if (negative) {
        negate(&fpi, &fpf);
    }
    return dolfptoa(fpi, fpf, negative, ndec, msec);
}

} // namespace

char* dolfptoa(uint32_t fpi, uint32_t fpv, int neg, short ndec, int msec) {
    return fixed_to_text<24>(fpi, fpv, 32, 10, 14, neg != 0, ndec, msec != 0);
}

char* mfptoa(uint32_t fpi, uint32_t fpf, short ndec) {
    return signed_lfp_to_text(fpi, fpf, ndec, 0);
}

char* mfptoms(uint32_t fpi, uint32_t fpf, short ndec) {
    return signed_lfp_to_text(fpi, fpf, ndec, 1);
}

char* dofptoa(uint32_t fpv, int neg, short ndec, int msec) {
    return fixed_to_text<12>(fpv >> 16, fpv & 0xFFFFu, 16, 5, 6, neg != 0, ndec, msec != 0);
}

char* fptoa(int32_t fpv, short ndec) {
    uint32_t magnitude = fpv < 0 ? 0u - static_cast<uint32_t>(fpv) : static_cast<uint32_t>(fpv);
    return dofptoa(magnitude, fpv < 0, ndec, 0);
}

char* fptoms(int32_t fpv, short ndec) {
    uint32_t magnitude = fpv < 0 ? 0u - static_cast<uint32_t>(fpv) : static_cast<uint32_t>(fpv);
    return dofptoa(magnitude, fpv < 0, ndec, 1);
}
