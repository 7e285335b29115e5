// The line filter of the binary to ASCII conversion.
//
// Plain rule: split the text at every LF (a last line without one counts
// too), drop the lines whose normalised text is empty, write every other
// line followed by one LF. The bytes this gives are the G-code text of the
// ASCII output: they must stay byte-identical.
//
// Fast form: a blank line starts with a blank (space or tab), ';' or its LF,
// so only the lines starting with one of those four bytes can be dropped;
// every other line is kept without looking at it. The text is scanned for
// line starts that are candidates, an LF followed by one of the four bytes
// (and the text's first byte, checked on its own), 16 bytes at a time with
// SSE2 where the build has it and one byte at a time otherwise (also when
// ZANTIC_FORCE_PORTABLE is set; the tests run both). Only the candidates
// are decided by the plain rule. Consecutive kept lines are copied as one
// run, which equals copying them one by one with their LF.
//
// Bounds: the wide scan loads 16 bytes at j and at j + 1 only while
// j + 1 + 16 <= end; the byte loop takes what is left.
//
// The stream form (CommandLineStream) follows the plain rule byte by byte at
// line starts, where a line's beginning of blanks and one ';' is held until
// its fate is known, and copies kept lines as runs found with memchr. Its
// tests hold it to keep_command_lines for every split of the text.
#include "convert/command_lines.hpp"

#include "convert/ascii_conventions.hpp"
#include "core/gcode_text.hpp"
#include "core/portable_switch.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zantic::convert {

namespace {

// A line starting with c may be blank.
inline bool may_start_blank(char c) { return c == ' ' || c == '\t' || c == ';' || c == '\n'; }

// The first j in [from, end - 1) with from[j] an LF whose next byte may start
// a blank line, plus one (the start of that line); `end` when there is none.
const char* next_candidate_portable(const char* from, const char* end) {
    for (const char* p = from; p + 1 < end; ++p) {
        if (*p == '\n' && may_start_blank(p[1]))
            return p + 1;
    }
    return end;
}

#if defined(__SSE2__)
const char* next_candidate_sse2(const char* from, const char* end) {
    constexpr size_t WIDTH = 16;
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i semicolon = _mm_set1_epi8(';');
    const char* p = from;
    while (static_cast<size_t>(end - p) >= WIDTH + 1) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
        const __m128i starts = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(next, space), _mm_cmpeq_epi8(next, tab)),
                                            _mm_or_si128(_mm_cmpeq_epi8(next, semicolon), _mm_cmpeq_epi8(next, lf)));
        const int mask = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, lf), starts));
        if (mask != 0)
            return p + __builtin_ctz(static_cast<unsigned>(mask)) + 1;
        p += WIDTH;
    }
    return next_candidate_portable(p, end);
}
#endif

using CandidateScan = const char* (*)(const char*, const char*);

CandidateScan choose_scan() {
#if defined(__SSE2__)
    if (!core::portable_forced())
        return next_candidate_sse2;
#endif
    return next_candidate_portable;
}

const CandidateScan next_candidate = choose_scan();

} // namespace

bool is_blank_line(const char* begin, const char* end) {
    if (begin != end && !is_blank(*begin) && *begin != ';')
        return false;
    return normalize_line(std::string_view(begin, static_cast<size_t>(end - begin))).empty();
}

std::string_view keep_command_lines(std::string_view src, std::string& scratch) {
    scratch.clear();
    bool blank_any = false;
    const char* const begin = src.data();
    const char* const end = begin + src.size();
    const char* run = begin; // start of the kept lines not yet copied
    // `p` is always a line start that may be blank, or `end`.
    const char* p = begin == end || may_start_blank(*begin) ? begin : next_candidate(begin, end);
    while (p < end) {
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* line_end = lf != nullptr ? lf : end;
        if (is_blank_line(p, line_end)) {
            scratch.append(run, static_cast<size_t>(p - run));
            run = lf != nullptr ? lf + 1 : end;
            blank_any = true;
        }
        p = lf != nullptr ? next_candidate(lf, end) : end;
    }
    if (!blank_any && (src.empty() || src.back() == '\n'))
        return src;
    if (run < end) {
        scratch.append(run, static_cast<size_t>(end - run));
        if (end[-1] != '\n')
            scratch.push_back('\n');
    }
    return scratch;
}

CommandLineStream::CommandLineStream(binarize::TextSink& out, size_t held_limit)
    : out(out), held_limit(held_limit < 1 ? 1 : held_limit) {}

void CommandLineStream::record() {
    writing = false;
    line = Line::Start;
    held_count = 0;
    held.clear();
    long_kept.clear();
    next_note = 0;
}

void CommandLineStream::write() {
    writing = true;
    line = Line::Start;
    held_count = 0;
    held.clear();
    next_note = 0;
}

bool CommandLineStream::emit(const char* text, size_t size) { return !writing || size == 0 || out.take(text, size); }

bool CommandLineStream::flush_run(const char* upto) {
    const char* from = run;
    run = nullptr;
    return from == nullptr || emit(from, static_cast<size_t>(upto - from));
}

// The held beginning's line is decided: written when kept, dropped when blank.
bool CommandLineStream::resolve_held(bool kept) {
    if (line == Line::Long && !writing)
        long_kept.push_back(kept);
    const bool written = !kept || emit(held.data(), held.size());
    held.clear();
    held_count = 0;
    semicolon = false;
    line = kept ? Line::Kept : Line::Dropped;
    return written;
}

bool CommandLineStream::take(const char* text, size_t size) {
    const char* p = text;
    const char* const end = text + size;
    run = line == Line::Kept ? p : nullptr;
    while (p < end) {
        switch (line) {
        case Line::Kept:
        case Line::Dropped: {
            const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            if (lf == nullptr) {
                p = end;
                break;
            }
            p = lf + 1;
            if (line == Line::Dropped) {
                line = Line::Start;
            } else if (p < end && !may_start_blank(*p)) {
                // The next line starts with a byte no blank line starts with:
                // kept, and part of the same run.
                line = Line::Kept;
            } else {
                line = Line::Start;
                if (!flush_run(p))
                    return false;
            }
            break;
        }
        case Line::Start:
        case Line::Held:
        case Line::Long: {
            const char c = *p;
            if (c == '\n') {
                // Blanks and at most one ';' up to the line end: blank.
                resolve_held(false);
                line = Line::Start;
                ++p;
            } else if (core::is_blank(static_cast<unsigned char>(c)) || (c == ';' && !semicolon)) {
                semicolon = semicolon || c == ';';
                if (line == Line::Start)
                    line = Line::Held;
                if (line == Line::Held && ++held_count > held_limit) {
                    // Too long to hold. Recording: read on to learn its fate.
                    // Writing: the fate was noted; a kept line is written from here.
                    line = Line::Long;
                    if (writing) {
                        const bool kept = next_note < long_kept.size() && long_kept[next_note];
                        ++next_note;
                        if (!resolve_held(kept))
                            return false;
                        if (kept)
                            run = p;
                        continue;
                    }
                }
                if (line == Line::Held && writing)
                    held.push_back(c);
                ++p;
            } else {
                if (!resolve_held(true))
                    return false;
                run = p;
            }
            break;
        }
        }
    }
    return flush_run(end);
}

bool CommandLineStream::finish() {
    run = nullptr;
    switch (line) {
    case Line::Kept:
        line = Line::Start;
        return emit("\n", 1);
    case Line::Held:
    case Line::Long:
        // A blank last line without its LF.
        resolve_held(false);
        break;
    default:
        break;
    }
    line = Line::Start;
    return true;
}

} // namespace zantic::convert
