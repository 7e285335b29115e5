// Conversion of G-code from any producer into a binary G-code file: the
// metadata comes from the slicer's own comments where they can be recognised
// and from the analysis of the moves otherwise.
#pragma once

#include "analyse/analysis.hpp"
#include "binarize/binarizer.hpp"
#include "convert/conversion_options.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace zantic::convert {

// Reads `infile` twice from its position on entry. The first pass recognises
// the producer and its settings and collects thumbnails and the values of the
// metadata keys; the second hands every line that did not go into metadata to
// the binarizer while the analyser follows the moves. The metadata blocks hold
// (file: the producer; printer and print: per key the file's own value, else a
// recognised slicer figure, else the analyser's; slicer: the recognised
// settings and header entries, else one entry recording the conversion) and
// still precede the G-code blocks. Uses one thread besides the caller's (the
// analyser), `options.threads` threads that pack the G-code blocks (the
// output is the same for every count) and a writer thread; with more than
// one thread and an input from 2 MiB on, also a thread for the first pass
// (beside the second), up to four that parse the lines for the analyser and
// one that runs its planner (parallel_analysis.hpp); the packed blocks
// wait for the metadata in memory up to options.held_output_limit, the rest
// in an anonymous temporary file. Never refuses a text for its
// conventions: a broken thumbnail section stays G-code comments. Results as
// from_ascii_to_binary: AlreadyBinarized, ReadError, cancellation, the
// binarizer's results. `analysis`, when given, receives the analysis.
ConversionOutcome from_any_ascii_to_binary(FILE& infile, FILE& outfile, const binarize::BinarizerConfig& config,
                                           const ConversionOptions& options, analyse::Analysis* analysis = nullptr);

// The conventions that the standard conversion needs and that `infile`
// (read from its position to the end) lacks, each as a short English phrase;
// empty when it has them all. False on a read error.
bool missing_standard_conventions(FILE& infile, std::vector<std::string>& missing);

} // namespace zantic::convert
