// Device prelude, part 5: integer and bit intrinsics.
#pragma once

#include <climits>
#include <cstdint>

// Plain host C++ versions of CUDA's integer and bit intrinsics, built from compiler builtins,
// wider intermediates and shifts. Operations that could lose high bits or carries widen to 64 or
// 128 bits first, then cut back to the result width. The packed 16-bit and 8-bit operations pass a
// small lambda to perHalf or perByte, which split the words, apply it lane by lane and reassemble
// the result. Nothing here keeps state, so results depend on the arguments alone and calls may
// come in any order.
inline int __popc(unsigned x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
// __builtin_clz is undefined for 0, so zero is answered separately with the full width.
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(static_cast<unsigned>(x)); }
inline int __clzll(long long x) { return x == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long>(x)); }
// Positions are 1-based: an input of 8 gives 4, and 0 means that no bit is set.
inline int __ffs(int x) { return __builtin_ffs(x); }
inline int __ffsll(long long x) { return __builtin_ffsll(x); }
// Swaps neighbouring bits, then pairs, then nibbles, and leaves the byte order to the final byte
// swap. An input of 1 becomes 2, 8, 0x80 and finally 0x80000000.
inline unsigned __brev(unsigned x) {
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
    return __builtin_bswap32(x);
}
// Reversing 64 bits also exchanges the halves, so the reversed low word lands on top.
inline unsigned long long __brevll(unsigned long long x) {
    return (static_cast<unsigned long long>(__brev(static_cast<unsigned>(x))) << 32) | __brev(static_cast<unsigned>(x >> 32));
}
// Each nibble of s picks one of eight bytes, 0-3 from x and 4-7 from y; the nibble's top bit is
// ignored. With x = 0x11223344 and s = 0x0123 the result is 0x44332211.
inline unsigned __byte_perm(unsigned x, unsigned y, unsigned s) {
    const unsigned long long bytes = (static_cast<unsigned long long>(y) << 32) | x;
    unsigned result = 0;
    for (int i = 0; i < 4; ++i) result |= static_cast<unsigned>((bytes >> (((s >> (4 * i)) & 7u) * 8)) & 0xffu) << (8 * i);
    return result;
}
inline int __mul24(int x, int y) {
    // Moving bit 23 up to the sign position and shifting back sign-extends the low 24 bits, so
    // 0x00ffffff becomes -1. The left shift is done unsigned to keep signed overflow out of it.
    const int a = static_cast<int>(static_cast<unsigned>(x) << 8) >> 8, b = static_cast<int>(static_cast<unsigned>(y) << 8) >> 8;
    return static_cast<int>(static_cast<long long>(a) * b);
}
// The product can need 48 bits; unsigned wraparound keeps its low 32.
inline unsigned __umul24(unsigned x, unsigned y) { return (x & 0xffffffu) * (y & 0xffffffu); }
inline int __mulhi(int x, int y) { return static_cast<int>((static_cast<long long>(x) * y) >> 32); }
inline unsigned __umulhi(unsigned x, unsigned y) {
    return static_cast<unsigned>((static_cast<unsigned long long>(x) * y) >> 32);
}
// The full product needs 128 bits, hence the compiler's __int128 extension.
inline long long __mul64hi(long long x, long long y) { return static_cast<long long>((static_cast<__int128>(x) * y) >> 64); }
inline unsigned long long __umul64hi(unsigned long long x, unsigned long long y) {
    return static_cast<unsigned long long>((static_cast<unsigned __int128>(x) * y) >> 64);
}
inline unsigned __sad(int x, int y, unsigned z) { return z + static_cast<unsigned>(x > y ? x - y : y - x); }
inline unsigned __usad(unsigned x, unsigned y, unsigned z) { return z + (x > y ? x - y : y - x); }
// The 64-bit sum keeps the carry, and the shift rounds toward negative infinity: -3 and 0 give -2,
// where __rhadd gives -1.
inline int __hadd(int x, int y) { return static_cast<int>((static_cast<long long>(x) + y) >> 1); }
inline int __rhadd(int x, int y) { return static_cast<int>((static_cast<long long>(x) + y + 1) >> 1); }
inline unsigned __uhadd(unsigned x, unsigned y) { return static_cast<unsigned>((static_cast<unsigned long long>(x) + y) >> 1); }
inline unsigned __urhadd(unsigned x, unsigned y) {
    return static_cast<unsigned>((static_cast<unsigned long long>(x) + y + 1) >> 1);
}
// The shift count wraps modulo 32, so 32 acts like 0 and returns hi. With hi = 0x12345678, lo =
// 0x9abcdef0 and shift 8 the result is 0x3456789a.
inline unsigned __funnelshift_l(unsigned lo, unsigned hi, unsigned shift) {
    const unsigned long long both = (static_cast<unsigned long long>(hi) << 32) | lo;
    return static_cast<unsigned>((both << (shift & 31u)) >> 32);
}
inline unsigned __funnelshift_lc(unsigned lo, unsigned hi, unsigned shift) {
    const unsigned long long both = (static_cast<unsigned long long>(hi) << 32) | lo;
    // Clamping instead of wrapping makes any count of 32 or more return lo, and keeps the 64-bit
    // shift in its defined range.
    return static_cast<unsigned>((both << (shift > 32 ? 32 : shift)) >> 32);
}
inline unsigned __funnelshift_r(unsigned lo, unsigned hi, unsigned shift) {
    const unsigned long long both = (static_cast<unsigned long long>(hi) << 32) | lo;
    return static_cast<unsigned>(both >> (shift & 31u));
}
inline unsigned __funnelshift_rc(unsigned lo, unsigned hi, unsigned shift) {
    const unsigned long long both = (static_cast<unsigned long long>(hi) << 32) | lo;
    // Counts of 32 or more return hi here, whereas __funnelshift_r wraps them.
    return static_cast<unsigned>(both >> (shift > 32 ? 32 : shift));
}
inline unsigned __fns(unsigned mask, unsigned base, int offset) {
    // The lane of the offset-th set bit from base (inclusive), forwards or backwards; 0xffffffff when absent.
    if (offset == 0) return 0xffffffffu;
    int remaining = offset > 0 ? offset : -offset;
    // A base above 31 never enters the loop and so reports absence. For mask 0b10110 and base 2,
    // offset 2 finds lane 4 and offset -2 finds lane 1.
    for (int lane = static_cast<int>(base); lane >= 0 && lane < 32; lane += offset > 0 ? 1 : -1)
        if ((mask >> lane & 1u) && --remaining == 0) return static_cast<unsigned>(lane);
    return 0xffffffffu;
}

// SIMD-within-a-word on two 16-bit halves.
namespace VexaEmulation::Device {
// Half sets how a lane is read: short for signed comparisons, unsigned short for unsigned ones.
// The operation receives values already narrowed to that type.
template <typename Half, typename Operation>
inline unsigned perHalf(unsigned a, unsigned b, Operation operation) {
    unsigned result = 0;
    for (int i = 0; i < 2; ++i) {
        const Half x = static_cast<Half>(a >> (16 * i)), y = static_cast<Half>(b >> (16 * i));
        // The mask drops carries and sign-extension bits, which would otherwise spill into the
        // upper half.
        result |= (static_cast<unsigned>(operation(x, y)) & 0xffffu) << (16 * i);
    }
    return result;
}
template <typename Byte, typename Operation>
inline unsigned perByte(unsigned a, unsigned b, Operation operation) {
    unsigned result = 0;
    for (int i = 0; i < 4; ++i) {
        const Byte x = static_cast<Byte>(a >> (8 * i)), y = static_cast<Byte>(b >> (8 * i));
        // Without the mask, a negative result such as -1 would set every higher byte too.
        result |= (static_cast<unsigned>(operation(x, y)) & 0xffu) << (8 * i);
    }
    return result;
}
}  // namespace VexaEmulation::Device

// Signedness decides the winner: between 0xffff and 1 this picks 0xffff, which is -1, while
// __vminu2 picks 1.
inline unsigned __vmins2(unsigned a, unsigned b) {
    return ::VexaEmulation::Device::perHalf<short>(a, b, [](short x, short y) { return x < y ? x : y; });
}
inline unsigned __vminu2(unsigned a, unsigned b) {
    return ::VexaEmulation::Device::perHalf<unsigned short>(a, b, [](unsigned short x, unsigned short y) { return x < y ? x : y; });
}
inline unsigned __vmaxs2(unsigned a, unsigned b) {
    return ::VexaEmulation::Device::perHalf<short>(a, b, [](short x, short y) { return x > y ? x : y; });
}
inline unsigned __vmaxu2(unsigned a, unsigned b) {
    return ::VexaEmulation::Device::perHalf<unsigned short>(a, b, [](unsigned short x, unsigned short y) { return x > y ? x : y; });
}
// Lanes wrap independently, without saturation: 0x0001ffff plus 0x00010001 gives 0x00020000.
inline unsigned __vadd2(unsigned a, unsigned b) {
    return ::VexaEmulation::Device::perHalf<unsigned short>(a, b, [](unsigned short x, unsigned short y) { return x + y; });
}
inline unsigned __vsub2(unsigned a, unsigned b) {
    return ::VexaEmulation::Device::perHalf<unsigned short>(a, b, [](unsigned short x, unsigned short y) { return x - y; });
}
inline unsigned __vmins4(unsigned a, unsigned b) {
    return ::VexaEmulation::Device::perByte<signed char>(a, b, [](signed char x, signed char y) { return x < y ? x : y; });
}
inline unsigned __vminu4(unsigned a, unsigned b) {
    return ::VexaEmulation::Device::perByte<unsigned char>(a, b, [](unsigned char x, unsigned char y) { return x < y ? x : y; });
}
inline unsigned __vmaxs4(unsigned a, unsigned b) {
    return ::VexaEmulation::Device::perByte<signed char>(a, b, [](signed char x, signed char y) { return x > y ? x : y; });
}
inline unsigned __vmaxu4(unsigned a, unsigned b) {
    return ::VexaEmulation::Device::perByte<unsigned char>(a, b, [](unsigned char x, unsigned char y) { return x > y ? x : y; });
}
inline unsigned __vadd4(unsigned a, unsigned b) {
    return ::VexaEmulation::Device::perByte<unsigned char>(a, b, [](unsigned char x, unsigned char y) { return x + y; });
}
// A borrow stays inside its byte, so 0 minus 1 gives 0xff and leaves its neighbours alone.
inline unsigned __vsub4(unsigned a, unsigned b) {
    return ::VexaEmulation::Device::perByte<unsigned char>(a, b, [](unsigned char x, unsigned char y) { return x - y; });
}
/// 4-way byte dot product with 32-bit accumulate (dp4a).
inline int __dp4a(int a, int b, int c) {
    int sum = c;
    // The signed char casts sign-extend each byte before multiplying, so 0xff counts as -1; with a
    // = 0xff, b = 2 and c = 10 the result is 8.
    for (int i = 0; i < 4; ++i) sum += static_cast<signed char>(a >> (8 * i)) * static_cast<signed char>(b >> (8 * i));
    return sum;
}
// Bytes count as 0-255 here, so a = 0xff, b = 2 and c = 10 give 520. The four products total at
// most 260100; adding them to a large c wraps modulo 2^32.
inline unsigned __dp4a(unsigned a, unsigned b, unsigned c) {
    unsigned sum = c;
    for (int i = 0; i < 4; ++i) sum += ((a >> (8 * i)) & 0xffu) * ((b >> (8 * i)) & 0xffu);
    return sum;
}
