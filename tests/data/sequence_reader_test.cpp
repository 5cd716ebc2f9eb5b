#include "data/sequence_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/fatal_error.h"
#include "base/file_handle.h"
#include "data/alignment_print.h"
#include "data/site_patterns.h"
#include "support/test_support.h"

namespace tavlik {
namespace {

using testing::slurp_stream;
using testing::stream_with;

// What ReadSeq left behind for one input text.
struct ReadOutcome {
  bool exited = false;
  ExitKind kind = ExitKind::kFatal;
  std::string message;
  int status = 0;
  std::string console;
  std::string report;
};

ReadOutcome read_text(const std::string& text, RunOptions& com, SequenceData& data, int calls = 1) {
  ReadOutcome r;
  std::FILE* in = stream_with(text);
  std::FILE* out = std::tmpfile();
  std::FILE* rep = std::tmpfile();
  const Console console{out, nullptr};
  try {
    for (int k = 0; k < calls; k++) ReadSeq(com, data, console, rep, in);
  } catch (const ProgramExit& e) {
    r.exited = true;
    r.kind = e.kind();
    r.message = e.message();
    r.status = e.status();
  }
  r.console = slurp_stream(out);
  r.report = slurp_stream(rep);
  for (std::FILE* f : {in, out, rep}) std::fclose(f);
  return r;
}

std::string genes_of(const SequenceData& d) {
  std::string s;
  for (int h = 0; h < d.ls; h++) s += static_cast<char>('0' + d.site_pattern[h]);
  return s;
}

struct ReadCase {
  const char* label;
  std::string input;
  int cleandata_in;
  int fix_rgene;
  std::vector<std::string> names;
  std::vector<std::string> seqs;
  std::string genes;  // gene of each site, one digit per site
  int cleandata_out;
};

class ReadSeqCases : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadSeqCases, StoresNamesSitesAndGenes) {
  const ReadCase& c = GetParam();
  RunOptions com;
  com.cleandata = c.cleandata_in;
  com.fix_rgene = c.fix_rgene;
  SequenceData d;
  const ReadOutcome r = read_text(c.input, com, d);
  ASSERT_FALSE(r.exited) << r.message << r.console;
  EXPECT_EQ(d.ns, static_cast<int>(c.names.size()));
  EXPECT_EQ(d.seq_names, c.names);
  EXPECT_EQ(d.seqs, c.seqs);
  EXPECT_EQ(d.ls, static_cast<int>(c.seqs[0].size()));
  EXPECT_EQ(genes_of(d), c.genes);
  EXPECT_EQ(com.cleandata, c.cleandata_out);
  EXPECT_EQ(static_cast<int>(d.pattern_weight.size()), d.ls);
  EXPECT_EQ(com.gene_rate[0], 1.0);
}

const std::string k30 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234";

INSTANTIATE_TEST_SUITE_P(
    Layouts, ReadSeqCases,
    ::testing::Values(
        ReadCase{"sequential_over_lines",
                 "3 8\n\nseq1  ACGTACGT\nseq2  AC GT\nAC-T\nseq3  acgtNNNN\n",
                 0,
                 0,
                 {"seq1", "seq2", "seq3"},
                 {"ACGTACGT", "ACGTAC-T", "ACGTNNNN"},
                 "00000000",
                 0},
        ReadCase{"sequential_letter_S_and_digits_skipped",
                 "2 4 s\nA b  1 AC 2 GT\nCd  ACGA\n",
                 0,
                 0,
                 {"A b", "Cd"},
                 {"ACGT", "ACGA"},
                 "0000",
                 1},
        ReadCase{"interleaved",
                 "3 8 I\nseq1  ACGT\nseq2  AC.T\nseq3  ACGA\n\n12\nACGT\nAAAA\nCCCC\n",
                 0,
                 0,
                 {"seq1", "seq2", "seq3"},
                 {"ACGTACGT", "ACGTAAAA", "ACGACCCC"},
                 "00000000",
                 1},
        ReadCase{"dots_copy_gaps_and_ambiguities",
                 "2 4\nfirst  A-RT\nsecond  ....\n",
                 0,
                 0,
                 {"first", "second"},
                 {"A-RT", "A-RT"},
                 "0000",
                 0},
        ReadCase{"lower_case_and_marks",
                 "2 4\n>seq1  acgu\n=seq2  rynN\n",
                 0,
                 0,
                 {"seq1", "seq2"},
                 {"ACGU", "RYNN"},
                 "0000",
                 0},
        ReadCase{"single_blank_name_swallows_sites",
                 "1 4\nabc ACGTACGTACGTACGTACGTACGTACGTACGT\n",
                 0,
                 0,
                 {"abc ACGTACGTACGTACGTACGTACGTAC"},
                 {"GTAC"},
                 "0000",
                 1},
        ReadCase{"name_of_exactly_30", "1 4\n" + k30 + " ACGT\n", 0, 0, {k30}, {"ACGT"}, "0000", 1},
        ReadCase{
            "long_name_cut_at_30", "1 4\n" + k30 + "56  ACGT\n", 0, 0, {k30}, {"ACGT"}, "0000", 1},
        ReadCase{"name_alone_on_its_line",
                 "2 4\nseq1\nACGT\nseq2\nAC\nGT\n",
                 0,
                 0,
                 {"seq1", "seq2"},
                 {"ACGT", "ACGT"},
                 "0000",
                 1},
        ReadCase{"gene_lengths",
                 "2 8 G\nG 2 3, 5\ns1  ACGTACGT\ns2  ACGTACGA\n",
                 0,
                 0,
                 {"s1", "s2"},
                 {"ACGTACGT", "ACGTACGA"},
                 "00011111",
                 1},
        ReadCase{"gene_lengths_on_next_line",
                 "2 8 g\nG 3 2\n3\n3\ns1  ACGTACGT\ns2  ACGTACGA\n",
                 0,
                 0,
                 {"s1", "s2"},
                 {"ACGTACGT", "ACGTACGA"},
                 "00111222",
                 1},
        ReadCase{"gene_marks_digits",
                 "2 8 G\nG 2\n1212 2211\ns1  ACGTACGT\ns2  ACGTACGA\n",
                 0,
                 0,
                 {"s1", "s2"},
                 {"ACGTACGT", "ACGTACGA"},
                 "01011100",
                 1},
        ReadCase{"gene_marks_twelve_genes",
                 "1 12 G\nG 12\n12 11 10 9 8 7 6 5 4 3 2 1\ns1  ACGTACGTACGT\n",
                 0,
                 0,
                 {"s1"},
                 {"ACGTACGTACGT"},
                 std::string(";:9876543210"),
                 1},
        ReadCase{"codon_positions",
                 "2 6 GC\ns1  ACGTAC\ns2  ACGTAA\n",
                 0,
                 0,
                 {"s1", "s2"},
                 {"ACGTAC", "ACGTAA"},
                 "012012",
                 1},
        ReadCase{"fixed_gene_rates",
                 "1 8 G\nG 2 1.0 2.5 3 5\ns1  ACGTACGT\n",
                 0,
                 1,
                 {"s1"},
                 {"ACGTACGT"},
                 "00011111",
                 1},
        ReadCase{"nexus",
                 "#NEXUS\nBegin DATA;\n Dimensions NTAX=2 NCHAR = 4;\n Format "
                 "datatype=dna;\nMatrix\nseq1  ACGT\nseq2  AC-T\n;\nend;\n",
                 0,
                 0,
                 {"seq1", "seq2"},
                 {"ACGT", "AC-T"},
                 "0000",
                 0},
        ReadCase{"clean_alignment_sets_cleandata",
                 "2 3\na  TCA\nb  GGG\n",
                 0,
                 0,
                 {"a", "b"},
                 {"TCA", "GGG"},
                 "000",
                 1},
        ReadCase{"remove_indel_keeps_genes",
                 "3 6 G\nG 2\n112212\nA  ACGTUA\nB  AC-TTA\nC  ACGTTN\n",
                 1,
                 0,
                 {"A", "B", "C"},
                 {"ACT", "ACT", "ACT"},
                 "001",
                 1}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.label); });

TEST(ReadSeq, FixedGeneRatesAndCodingFlag) {
  RunOptions com;
  com.fix_rgene = 1;
  SequenceData d;
  ReadOutcome r = read_text("1 8 G\nG 2 1.0 2.5 3 5\ns1  ACGTACGT\n", com, d);
  ASSERT_FALSE(r.exited);
  EXPECT_EQ(d.ngene, 2);
  EXPECT_EQ(com.gene_rate[1], 2.5);
  EXPECT_EQ(d.lgene[0], 3);
  EXPECT_EQ(d.lgene[1], 5);
  EXPECT_NE(r.console.find("reading rates for genes from the seq. file, correct?"),
            std::string::npos);

  RunOptions com2;
  r = read_text("2 6 GC\ns1  ACGTAC\ns2  ACGTAA\n", com2, d);
  EXPECT_EQ(com2.coding, 1);
  EXPECT_EQ(d.ngene, 3);
  EXPECT_EQ(d.lgene[2], 2);
}

TEST(ReadSeq, UIsUncleanAndRemovedWithItsReport) {
  RunOptions com;
  com.cleandata = 1;
  SequenceData d;
  const ReadOutcome r = read_text("3 6\nA  ACGTUA\nB  AC-TTA\nC  ACGTTN\n", com, d);
  ASSERT_FALSE(r.exited);
  EXPECT_EQ(d.ls, 3);
  EXPECT_EQ(r.console,
            "\n     1 ambiguity characters in seq. 1\n     1 ambiguity characters in seq. 2"
            "\n     1 ambiguity characters in seq. 3  3  5  6");
  const std::string before =
      "\nA                     ACGTUA\nB                     AC-TTA\n"
      "C                     ACGTTN\n\n\n";
  const std::string after =
      "\nA                     ACT\nB                     ACT\nC                     ACT\n\n\n";
  EXPECT_EQ(r.report, "\nBefore deleting alignment gaps. 6 sites\n" + before +
                          "\nAfter deleting gaps. 3 sites\n" + after);

  RunOptions keep;  // cleandata 0 keeps U
  read_text("1 2\nA  UA\n", keep, d);
  EXPECT_EQ(keep.cleandata, 0);
  EXPECT_EQ(d.seqs[0], "UA");

  // Nothing left to analyse: a clear stop rather than an empty alignment.
  const ReadOutcome none = read_text("2 2\nA  A-\nB  NA\n", com, d);
  ASSERT_TRUE(none.exited);
  EXPECT_EQ(none.message, "no sites left after removing gaps and ambiguities");
}

TEST(ReadSeq, ConsoleLinesFollowNoisy) {
  RunOptions com;
  com.noisy = 2;
  SequenceData d;
  ReadOutcome r = read_text("2 3 I\nx  AC\ny  AG\n\nT\nT\n", com, d);
  ASSERT_FALSE(r.exited);
  EXPECT_EQ(r.console,
            "\nns = 2  \tls = 3\n\nInterlaved format..\nReading seq # 1: x\nReading seq # 2: y\n"
            "\nSequences read..\n");
  com.noisy = 9;
  r = read_text("1 2\nx  AC\n", com, d);
  EXPECT_EQ(r.console.rfind("\n\nAmbiguity character definition table:\nT (1): T \n", 0), 0u);
  EXPECT_NE(r.console.find("\nR (2): A G \n"), std::string::npos);
  EXPECT_NE(r.console.find("\n- (4): T C A G \n\nns = 1"), std::string::npos);
  EXPECT_NE(r.console.find("\nSequential format..\n"), std::string::npos);
}

TEST(ReadSeq, TwoDataSetsBackToBack) {
  RunOptions com;
  SequenceData d;
  const std::string text = "2 4\nA  ACGT\nB  ACGA\n3 2 I\nX  AC\nY  AG\nZ  TT\n";
  std::FILE* in = stream_with(text);
  std::FILE* out = std::tmpfile();
  const Console console{out, nullptr};
  ReadSeq(com, d, console, nullptr, in);
  EXPECT_EQ(d.seqs, (std::vector<std::string>{"ACGT", "ACGA"}));
  ReadSeq(com, d, console, nullptr, in);
  EXPECT_EQ(d.ns, 3);
  EXPECT_EQ(d.seq_names, (std::vector<std::string>{"X", "Y", "Z"}));
  EXPECT_EQ(d.seqs, (std::vector<std::string>{"AC", "AG", "TT"}));
  std::fclose(in);
  std::fclose(out);
}

TEST(ReadSeq, ListsTheAlignmentInTheReport) {
  RunOptions com;
  SequenceData d;
  const ReadOutcome r = read_text("2 12\nseq1  ACGTACGTAC GT\nseq2  ACGTACGTACGA\n", com, d);
  EXPECT_EQ(r.report,
            "\nseq1                  ACGTACGTAC GT\nseq2                  ACGTACGTAC GA\n\n\n");
}

// Each bad input: the console text, then the FatalError message (empty when the reader printed
// its own message and stopped).
struct ErrorCase {
  const char* label;
  std::string input;
  std::string console;
  std::string fatal;
  int fix_rgene = 0;
};

class ReadSeqErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ReadSeqErrors, StopWithTheExactMessage) {
  const ErrorCase& c = GetParam();
  RunOptions com;
  com.fix_rgene = c.fix_rgene;
  SequenceData d;
  const ReadOutcome r = read_text(c.input, com, d);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.console, c.console);
  if (c.fatal.empty()) {
    EXPECT_EQ(r.kind, ExitKind::kPrinted);
  } else {
    EXPECT_EQ(r.kind, ExitKind::kFatal);
    EXPECT_EQ(r.message, c.fatal);
  }
}

const std::string kNexusNote = "\nseq file is not vorn format.  Trying to read it as a paup file.";

INSTANTIATE_TEST_SUITE_P(
    Messages, ReadSeqErrors,
    ::testing::Values(
        ErrorCase{"bad_format_letter", "2 4 x\n", "\nBad option X\n", ""},
        ErrorCase{"digit_as_format_letter", "2 4 I 2\n", "\nBad option 2\n", ""},
        ErrorCase{"too_many_sequences", "501 4\n", "", "too many sequences.. raise NS?"},
        ErrorCase{"no_sequences", "0 4\n", "", "bad numbers of sequences (0) or sites (4)"},
        ErrorCase{"negative_sites", "2 -4\n", "", "bad numbers of sequences (2) or sites (-4)"},
        ErrorCase{"header_line_unreadable", "2 4", "", "err ReadSeq: first line"},
        ErrorCase{"letter_outside_alphabet", "2 4\nseq1  ACGT\nseq2  ACXT\n",
                  "\nerr: X at 3 seq 2.", ""},
        ErrorCase{"eof_inside_sequence", "2 8\nseq1  ACGTACGT\nseq2  ACG\n",
                  "\nEOF at site 4, seq 2\n", ""},
        ErrorCase{"eof_before_name", "2 4\nseq1  ACGT\n", "", "err: EOF?"},
        ErrorCase{"eof_after_blank", "2 4\nseq1  ACGT\n\n", "", "err: EOF"},
        ErrorCase{"two_blank_lines", "2 4\nseq1  ACGT\n\n\nseq2  ACGT\n",
                  "err: empty line (seq 2)\n", ""},
        ErrorCase{"dot_in_first_sequence", "2 4\nseq1  A.GT\n", "", "err: . in 1st seq.?"},
        ErrorCase{"code_255", "1 4\nseq1  AC\xffGT\n", "", "err: EOF?"},
        ErrorCase{"interleaved_dot_in_first", "2 4 I\nseq1  A.\nseq2  AC\n",
                  "err: . in 1st seq, group 1.\n", ""},
        ErrorCase{"interleaved_bad_letter", "2 4 I\nseq1  AC\nseq2  AC\n\nGT\nGE\n",
                  "\nerr:E at 4 seq 2 block 2.", ""},
        ErrorCase{"interleaved_eof", "2 4 I\nseq1  AC\nseq2  AC\n\nGT\n",
                  "\nerr reading site 3, seq 2 group 2", "err: EOF?"},
        ErrorCase{"interleaved_empty_line", "2 4 I\nseq1  AC\n\nseq2  AC\n", "\n1, seq 2 group 1",
                  "err: empty line."},
        ErrorCase{"interleaved_code_255", "1 4 I\nseq1  A\xff\n", "", "err: EOF"},
        ErrorCase{"interleaved_dot_beyond_first", "2 4 I\nseq1  A\nseq2  A.\n", "",
                  "err: . at site 2 seq 2 group 1 has no site of the 1st seq to copy"},
        ErrorCase{"gene_lengths_do_not_add_up", "2 8 G\nG 2 3 4\n", "\n     3     4\n     8 != 7",
                  "ls for genes"},
        ErrorCase{"negative_gene_length", "1 4 G\nG 2 6\n-2\n", "\n     6    -2", "ls for genes"},
        ErrorCase{"bad_gene_mark", "2 4 G\nG 2\n1 2 3 1\n", "\ngene mark 3 at 3?\n", ""},
        ErrorCase{"gene_mark_zero", "2 4 G\nG 2\n1201\n", "\ngene mark 0 at 3?\n", ""},
        ErrorCase{"twelve_gene_mark", "1 3 G\nG 12\n1 13 2\n", "\ngene mark 13 at 2?\n", ""},
        ErrorCase{"too_many_genes", "2 4 G\nG 101\n", "", "raise NGENE?"},
        ErrorCase{"no_genes", "2 4 G\nG 0 4\n", "", "bad number of genes 0"},
        ErrorCase{"gene_line_not_G", "2 4 G\nX 2\n", "..Bad option X\n", ""},
        ErrorCase{"gene_line_missing", "2 4 G\n", "", "EOF at gene line"},
        ErrorCase{"expecting_gene_count", "2 4 G\nG x\n", "", "expecting #gene here.."},
        ErrorCase{"eof_at_lgene", "2 4 G\nG 2 3\n", "", "EOF at lgene"},
        ErrorCase{"eof_in_marks", "2 4 G\nG 2\n1 2", "", "err: option lines"},
        ErrorCase{"eof_after_marks", "2 4 G\nG 2\n1 2 1 2", "", "err: option lines"},
        ErrorCase{"missing_gene_rate", "2 4 G\nG 2 1.0\n",
                  "reading rates for genes from the seq. file, correct?", "err: fix_rgene?", 1},
        ErrorCase{"gene_rate_nan", "2 4 G\nG 2 1 nan 2 2\n",
                  "reading rates for genes from the seq. file, correct?",
                  "rate nan of gene 2 on the gene line out of range: a positive number up to "
                  "1e+06 accepted",
                  1},
        ErrorCase{"gene_rate_infinite", "2 4 G\nG 2 inf 1 2 2\n",
                  "reading rates for genes from the seq. file, correct?",
                  "rate inf of gene 1 on the gene line out of range: a positive number up to "
                  "1e+06 accepted",
                  1},
        ErrorCase{"gene_rate_zero", "2 4 G\nG 2 1 0 2 2\n",
                  "reading rates for genes from the seq. file, correct?",
                  "rate 0 of gene 2 on the gene line out of range: a positive number up to "
                  "1e+06 accepted",
                  1},
        ErrorCase{"gene_rate_negative", "2 4 G\nG 2 -1 1 2 2\n",
                  "reading rates for genes from the seq. file, correct?",
                  "rate -1 of gene 1 on the gene line out of range: a positive number up to "
                  "1e+06 accepted",
                  1},
        ErrorCase{"gene_rate_huge", "2 4 G\nG 2 1 1e300 2 2\n",
                  "reading rates for genes from the seq. file, correct?",
                  "rate 1e+300 of gene 2 on the gene line out of range: a positive number up to "
                  "1e+06 accepted",
                  1},
        ErrorCase{"codon_without_G", "2 6 C\n", "", "option C?"},
        ErrorCase{"codon_length", "2 5 GC\n", "", "option C?"},
        ErrorCase{"codon_and_gene_line", "2 6 GGC\nG 2 3 3\n", "",
                  "incorrect option format, use GC?\n"},
        ErrorCase{"empty_file", "", kNexusNote, "seq err1: EOF"},
        ErrorCase{"nexus_no_ntax", "#NEXUS\nbegin data;\n", kNexusNote, "seq err2: EOF"},
        ErrorCase{"nexus_ntax_without_equal", "#NEXUS\nbegin data;\ndimensions nchar=4 ntax 2;\n",
                  kNexusNote, "seq err"},
        ErrorCase{"nexus_no_nchar", "#NEXUS\nbegin data;\ndimensions ntax=2;\n", kNexusNote,
                  "err: expect nchar"},
        ErrorCase{"nexus_nchar_without_equal", "#NEXUS\nbegin data;\ndimensions ntax=2 nchar 4;\n",
                  kNexusNote, "err"},
        ErrorCase{"nexus_no_matrix", "#NEXUS\nbegin data;\ndimensions ntax=2 nchar=4;\n",
                  kNexusNote + "\nns: 2\tls: 4\n", "seq err1: EOF"},
        ErrorCase{"nexus_too_many", "#NEXUS\nbegin data;\ndimensions ntax=600 nchar=4;\nmatrix\n",
                  kNexusNote + "\nns: 600\tls: 4\n", "too many sequences.. raise NS?"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.label); });

TEST(ReadSeqOversized, HugeHeadersEndAtTheEndOfTheData) {
  // A header announcing far more sites than the file holds: memory follows the input, and the
  // reader stops where the data end.
  for (const char* ls : {"1000000000", "99999999999"}) {
    RunOptions com;
    SequenceData d;
    const ReadOutcome r = read_text(std::string("2 ") + ls + "\nseq1  ACGT\n", com, d);
    ASSERT_TRUE(r.exited) << ls;
    EXPECT_EQ(r.kind, ExitKind::kPrinted);
    EXPECT_EQ(r.console, "\nEOF at site 5, seq 1\n");
  }
}

TEST(ReadSeqOversized, LongLinesAndNames) {
  // Sites on one line far longer than the minimum line buffer.
  const int ls = 1'500'000;
  std::string a(ls, 'A'), c(ls, 'C');
  a[ls - 1] = 'G';
  RunOptions com;
  SequenceData d;
  ReadOutcome r =
      read_text("2 " + std::to_string(ls) + "\nfirst  " + a + "\nsecond  " + c + "\n", com, d);
  ASSERT_FALSE(r.exited) << r.message;
  EXPECT_EQ(d.seqs[0], a);
  EXPECT_EQ(d.seqs[1], c);

  // A 5 MB line in a small data set is read in pieces of the 10000-character buffer, each piece
  // a line: the first gives seq1 its sites, the next one is the line of seq2.
  const std::string big(5'000'000, 'T');
  com.cleandata = 0;
  r = read_text("2 4\n" + std::string(200, 'n') + "  ACGT\nseq1  " + big + "\n", com, d);
  ASSERT_FALSE(r.exited) << r.message;
  EXPECT_EQ(d.seq_names[0], std::string(30, 'n'));
  EXPECT_EQ(d.seqs[0], "NNNN");  // a 200-character name: cut at 30, the rest read as sites
  EXPECT_EQ(d.seq_names[1], "seq1");
  EXPECT_EQ(d.seqs[1], "TTTT");
  r = read_text("2 4\nseq1  " + big + "\n", com, d);
  ASSERT_FALSE(r.exited);
  EXPECT_EQ(d.seq_names[1], std::string(30, 'T'));  // the second piece of the same line
}

TEST(AlignmentPrint, BlocksDotsGroupsAndSiteMap) {
  const std::vector<std::string> names{"one", "two"};
  const std::vector<std::string> seqs{"AC-GT?", "AC-CT?"};
  const std::vector<int> map{5, 4, 3, 2, 1, 0};
  EXPECT_EQ(testing::capture_output(
                [&](std::FILE* f) { PrintAlignment(f, names, seqs, 2, 6, 4, 2, true); }),
            "\none                   AC -G \ntwo                   .. -C \n"
            "\none                   T? \ntwo                   .? \n\n\n");
  EXPECT_EQ(testing::capture_output(
                [&](std::FILE* f) { PrintAlignment(f, {}, seqs, 2, 6, 6, 0, false, map); }),
            "\n?TG-CA\n?TC-CA\n\n\n");
  const std::string codes{0, 1, 2, 3, 17, 0, 1, 2, 3, 0, 1};
  EXPECT_EQ(testing::capture_output([&](std::FILE* f) { print_sequence(f, codes, 11, true); }),
            "TCAG-TCAGT C");
  EXPECT_EQ(testing::capture_output([&](std::FILE* f) {
              print_sequence(f, "ACGT", 2, false, std::vector<int>{3, 0});
            }),
            "TA");
  const std::vector<int> m{1, -2, 30, 4};
  EXPECT_EQ(testing::capture_output([&](std::FILE* f) { print_int_matrix(f, m, 2, 2); }),
            "\n     1    -2\n    30     4");
}

}  // namespace
}  // namespace tavlik

namespace tavlik {
namespace {

// The shipped example alignments read, compress and give frequencies.
TEST(ShippedExamples, ReadAndCompress) {
  struct Case {
    const char* file;
    int ns, ls, cleandata;
    const char* first_name;
  };
  for (const Case& c :
       {Case{"example.nuc", 10, 800, 1, "Arvel"}, Case{"gappy.nuc", 8, 600, 0, "Kessa"}}) {
    SCOPED_TRACE(c.file);
    FileHandle f;
    ASSERT_TRUE(f.open(std::string(TAVLIK_EXAMPLES) + "/" + c.file, "r"));
    RunOptions com;
    com.model = HKY85;
    SequenceData d;
    std::FILE* out = std::tmpfile();
    const Console console{out, nullptr};
    ReadSeq(com, d, console, nullptr, f.get());
    EXPECT_EQ(d.ns, c.ns);
    EXPECT_EQ(d.ls, c.ls);
    EXPECT_EQ(com.cleandata, c.cleandata);
    EXPECT_EQ(d.seq_names[0], c.first_name);
    const std::string report =
        testing::capture_output([&](std::FILE* rep) { Initialize(com, d, console, rep); });
    double total = 0;
    for (int p = 0; p < d.npatt; p++) total += d.pattern_weight[p];
    EXPECT_EQ(total, c.ls);
    EXPECT_LT(d.npatt, c.ls);
    EXPECT_EQ(report.find("(Ambiguity characters are used") != std::string::npos, c.cleandata == 0);
    std::fclose(out);
  }
}

}  // namespace
}  // namespace tavlik
