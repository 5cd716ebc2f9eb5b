/*
 * Feeds small alignment texts to ReadSeq and compares what it stores, prints and reports with
 * exact expected values. Two tables drive most of this: one of accepted inputs with the names,
 * sites and genes they must give, one of rejected inputs with the console text and stop message
 * they must cause. Both go through one helper that turns a ProgramExit into plain fields, so a
 * stop can be checked like any other result. Separate tests cover what a table row cannot show,
 * such as several data sets in one stream, console levels and very large inputs. The last parts
 * check the alignment printing functions directly, then run example files through ReadSeq and
 * Initialize in that order.
 */
#include "data/sequence_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/allocation.h"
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
  // Stays false when the calls to ReadSeq returned normally. The fields kind, message, status and
  // details are filled only from a caught ProgramExit, so check this one before relying on them.
  bool exited = false;
  ExitKind kind = ExitKind::kFatal;
  std::string message;
  int status = 0;
  std::vector<std::string> details;  ///< lines shown after the message
  // Whatever was printed to the console stream, including text written before a stop.
  std::string console;
  std::string report;
};

// Runs ReadSeq on the text and records the result. The options and the data belong to the caller
// and are changed in place, so a test can look at them afterwards or pass them on to a further
// reading with their values carried over.
ReadOutcome read_text(const std::string& text, RunOptions& com, SequenceData& data, int calls = 1) {
  ReadOutcome r;
  std::FILE* in = stream_with(text);
  std::FILE* out = std::tmpfile();
  std::FILE* rep = std::tmpfile();
  const Console console{out, nullptr};
  try {
    // The calls share one stream, so each one starts where the previous one left it. The first
    // ProgramExit ends the loop.
    for (int k = 0; k < calls; k++) ReadSeq(com, data, console, rep, in);
  } catch (const ProgramExit& e) {
    r.exited = true;
    r.kind = e.kind();
    r.message = e.message();
    r.status = e.status();
    r.details = e.details();
  }
  // Both streams are read back after the try block, whether or not the reader stopped, because
  // many of the rejected inputs are recognised by the text printed before the exit. This has to
  // happen before they are closed, since a file from tmpfile disappears on closing.
  r.console = slurp_stream(out);
  r.report = slurp_stream(rep);
  for (std::FILE* f : {in, out, rep}) std::fclose(f);
  return r;
}

// Writes the gene index of each site as one character, so that a whole gene layout compares as a
// string. Indexes count from 0. Those above 9 run on through the character table: '0' + 10 is ':'
// and '0' + 11 is ';', which is why the row with twelve genes expects ";:9876543210" for the marks
// 12 down to 1.
std::string genes_of(const SequenceData& d) {
  std::string s;
  for (int h = 0; h < d.ls; h++) s += static_cast<char>('0' + d.site_pattern[h]);
  return s;
}

// One accepted input with the state it must leave. The expected number of sequences is taken from
// the size of names and the expected number of sites from the length of the first entry of seqs,
// so seqs must not be empty and its entries hold the sites as stored, after any removal.
struct ReadCase {
  const char* label;
  std::string input;
  // With 1, sites holding a gap or an ambiguity in some sequence are removed after reading; with 0
  // they are kept.
  int cleandata_in;
  int fix_rgene;
  std::vector<std::string> names;
  std::vector<std::string> seqs;
  std::string genes;  // gene of each site, one digit per site
  // The reader also writes this option: it becomes 1 when the stored sites hold no gap or
  // ambiguity, even if it went in as 0, and is 0 when some remain.
  int cleandata_out;
};

// The fixture holds no state. The test body makes new options and data for each row, so rows
// cannot influence one another and may be added or moved freely.
class ReadSeqCases : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadSeqCases, StoresNamesSitesAndGenes) {
  const ReadCase& c = GetParam();
  RunOptions com;
  com.cleandata = c.cleandata_in;
  com.fix_rgene = c.fix_rgene;
  SequenceData d;
  const ReadOutcome r = read_text(c.input, com, d);
  // An assertion rather than an expectation: after a stop the data may be half filled and the
  // comparisons below would only add noise. The message and console text are shown to explain the
  // stop.
  ASSERT_FALSE(r.exited) << r.message << r.console;
  EXPECT_EQ(d.ns, static_cast<int>(c.names.size()));
  EXPECT_EQ(d.seq_names, c.names);
  EXPECT_EQ(d.seqs, c.seqs);
  EXPECT_EQ(d.ls, static_cast<int>(c.seqs[0].size()));
  EXPECT_EQ(genes_of(d), c.genes);
  EXPECT_EQ(com.cleandata, c.cleandata_out);
  // One weight per site, since sites are not yet merged into patterns at this stage; for the same
  // reason site_pattern can still hold gene indexes.
  EXPECT_EQ(static_cast<int>(d.pattern_weight.size()), d.ls);
  // The first gene has rate 1 in each row, including the one that reads its rates from the gene
  // line, where the first rate given is 1.0.
  EXPECT_EQ(com.gene_rate[0], 1.0);
}

// Exactly 30 characters, 26 letters and 4 digits, which is the longest name kept. A name ends at
// two blanks or at this limit: in "abc ACGT..." a single blank does not end it, so the name takes
// "abc " and 26 sites, and the sequence starts with the GTAC that follows.
const std::string k30 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234";

// Gene marks count from 1 in the input and from 0 in the expected string, so "1212 2211" gives
// 01011100. In remove_indel_keeps_genes, sites 3, 5 and 6 each hold a gap, a U or an N in one
// sequence; sites 1, 2 and 4 remain with marks 1, 1 and 2, hence "001", which shows that genes
// move along with their sites. Labels become test names, so they must be unique and made of
// letters, digits and underscores.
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
        ReadCase{"fasta_over_lines_with_descriptions",
                 ">seq1 from the lab\nACGT\nac\n>seq2  second one\nAC-T\nRN\n>seq3\nACGTAA\n",
                 0,
                 0,
                 {"seq1 from the lab", "seq2", "seq3"},
                 {"ACGTAC", "AC-TRN", "ACGTAA"},
                 "000000",
                 0},
        ReadCase{"fasta_names_cut_as_phylip_names_and_crlf",
                 "\n\n>" + k30 + "56 Homo sapiens\r\nACGT\r\n\r\n> b\r\nA C\r\nGA\r\n",
                 0,
                 0,
                 {k30, "b"},
                 {"ACGT", "ACGA"},
                 "0000",
                 1},
        ReadCase{"fasta_dots_and_digits",
                 ">a\n1 ACG-T 5\n>b\n1 .T.. . 5\n",
                 0,
                 0,
                 {"a", "b"},
                 {"ACG-T", "ATG-T"},
                 "00000",
                 0},
        ReadCase{"unmarked_interleaved_read_as_interleaved",
                 "3 8\nseq1  ACGT\nseq2  AC.T\nseq3  ACGA\n\nACGT\nAAAA\nCCCC\n",
                 0,
                 0,
                 {"seq1", "seq2", "seq3"},
                 {"ACGTACGT", "ACGTAAAA", "ACGACCCC"},
                 "00000000",
                 1},
        ReadCase{"unmarked_interleaved_with_gene_line",
                 "2 6 G\nG 2 3 3\nAlpha  ACG\nBeta   ACC\nTTA\nTTG\n",
                 0,
                 0,
                 {"Alpha", "Beta"},
                 {"ACGTTA", "ACCTTG"},
                 "000111",
                 1},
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

// With fix_rgene = 1 the gene line holds the number of genes, then one rate per gene, then the
// lengths: "2 1.0 2.5 3 5" is two genes with rates 1.0 and 2.5 and lengths 3 and 5. Without the
// option the numbers after the count would be taken as lengths.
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

  // New options are needed here because fix_rgene = 1 together with the letter C stops the reader.
  // The data object is reused on purpose: the gene count must go from 2 to 3. The 6 sites are
  // dealt out to three codon positions, so each gene has 6 / 3 = 2 sites.
  RunOptions com2;
  r = read_text("2 6 GC\ns1  ACGTAC\ns2  ACGTAA\n", com2, d);
  EXPECT_EQ(com2.coding, 1);
  EXPECT_EQ(d.ngene, 3);
  EXPECT_EQ(d.lgene[2], 2);
}

// U counts as an ambiguity here, like the gap and the N. Sequence A has its U at site 5, B a gap
// at site 3 and C an N at site 6, so with cleandata = 1 the sites 1, 2 and 4 are left and all
// three sequences become ACT.
TEST(ReadSeq, UIsUncleanAndRemovedWithItsReport) {
  RunOptions com;
  com.cleandata = 1;
  SequenceData d;
  const ReadOutcome r = read_text("3 6\nA  ACGTUA\nB  AC-TTA\nC  ACGTTN\n", com, d);
  ASSERT_FALSE(r.exited);
  EXPECT_EQ(d.ls, 3);
  // One count per sequence comes first, then the numbers of the removed sites, counted from 1 in
  // the alignment as it was read.
  EXPECT_EQ(r.console,
            "\n     1 ambiguity characters in seq. 1\n     1 ambiguity characters in seq. 2"
            "\n     1 ambiguity characters in seq. 3  3  5  6");
  // The listing before removal still shows the U as typed, so the report lets a user see what was
  // taken out.
  const std::string before =
      "\nA                     ACGTUA\nB                     AC-TTA\n"
      "C                     ACGTTN\n\n\n";
  const std::string after =
      "\nA                     ACT\nB                     ACT\nC                     ACT\n\n\n";
  EXPECT_EQ(r.report, "\nBefore deleting alignment gaps. 6 sites\n" + before +
                          "\nAfter deleting gaps. 3 sites\n" + after);

  RunOptions keep;  // cleandata 0 keeps U
  read_text("1 2\nA  UA\n", keep, d);
  // The U alone keeps the option at 0; an alignment of plain T, C, A and G would have raised it to
  // 1.
  EXPECT_EQ(keep.cleandata, 0);
  EXPECT_EQ(d.seqs[0], "UA");

  // Nothing left to analyse: a clear stop rather than an empty alignment.
  const ReadOutcome none = read_text("2 2\nA  A-\nB  NA\n", com, d);
  // Uses the first options, where cleandata is still 1. Site 1 has an N in B and site 2 a gap in
  // A, so both sites go.
  ASSERT_TRUE(none.exited);
  EXPECT_EQ(none.message, "no sites left after removing gaps and ambiguities");
}

// Output grows with noisy: at 2 come the numbers of sequences and sites, the layout and one line
// per name; at 9 the table of ambiguity characters is printed ahead of them.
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
  // Searching backwards from position 0 can match only at the very start, so this checks that the
  // console text begins with the table.
  EXPECT_EQ(r.console.rfind("\n\nAmbiguity character definition table:\nT (1): T \n", 0), 0u);
  EXPECT_NE(r.console.find("\nR (2): A G \n"), std::string::npos);
  // The gap is the last row of the table and stands for all four bases. Including "ns = 1" in the
  // searched text also fixes the order: the table ends right before the line with the counts.
  EXPECT_NE(r.console.find("\n- (4): T C A G \n\nns = 1"), std::string::npos);
  EXPECT_NE(r.console.find("\nSequential format..\n"), std::string::npos);
}

TEST(ReadSeqLayouts, UnmarkedInterleavedIsReadAsInterleavedWithOneLineSayingSo) {
  const std::string unmarked = "3 8\nseq1  ACGT\nseq2  AC.T\nseq3  ACGA\n\nACGT\nAAAA\nCCCC\n";
  // The note quotes the error of the sequential attempt. That attempt gives seq1 the sites ACGT
  // and, needing 8, goes on into the line "seq2  AC.T": S is an ambiguity letter and becomes site
  // 5, E is no nucleotide code, hence E at 6 of seq 1.
  const std::string note =
      "\nThe header has no layout letter and the sites do not read one sequence after another "
      "(err: E at 6 seq 1.): read as interleaved.\n";
  RunOptions com;
  SequenceData d, marked;
  ReadOutcome r = read_text(unmarked, com, d);
  ASSERT_FALSE(r.exited) << r.message;
  EXPECT_EQ(r.console, note);
  // Dropping the first three characters removes "3 8" but keeps the line break, so the same text
  // gets a header with the letter I. Its result is the standard the unmarked reading must match in
  // sites, names and report.
  ReadOutcome m = read_text("3 8 I" + unmarked.substr(3), com, marked);
  ASSERT_FALSE(m.exited);
  // The marked text prints nothing at this noisy level, so the note above comes from the change of
  // layout alone.
  EXPECT_EQ(m.console, "");
  EXPECT_EQ(d.seqs, marked.seqs);
  EXPECT_EQ(d.seq_names, marked.seq_names);
  EXPECT_EQ(r.report, m.report);

  // With noisy the lines of the interleaved reading follow the note; nothing of the sequential
  // attempt is shown.
  com.noisy = 2;
  // The note stands between the counts, which are the same for either layout, and the layout line,
  // which is printed only once the layout is settled.
  r = read_text(unmarked, com, d);
  EXPECT_EQ(r.console, "\nns = 3  \tls = 8\n" + note +
                           "\nInterlaved format..\nReading seq # 1: seq1\nReading seq # 2: seq2\n"
                           "Reading seq # 3: seq3\n\nSequences read..\n");

  // A file that reads sequentially shows exactly what it always did.
  r = read_text("2 4\nx  AC\nGT\ny  ACGA\n", com, d);
  EXPECT_EQ(r.console,
            "\nns = 2  \tls = 4\n\nSequential format..\nReading seq # 1: x\nReading seq # 2: y\n"
            "\nSequences read..\n");
  EXPECT_EQ(d.seqs, (std::vector<std::string>{"ACGT", "ACGA"}));

  // A layout letter is taken at its word: an interleaved file marked S fails as before.
  com.noisy = 0;
  r = read_text("3 8 S" + unmarked.substr(3), com, d);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.console, "\nerr: E at 6 seq 1.");
  // No detail line is expected, because with a layout letter the other layout is not tried and
  // there is no second error to tell about.
  EXPECT_TRUE(r.details.empty());
}

// After the sequential attempt on the first set fails, its text has to be read again as
// interleaved, and the stream must then stand exactly at the header "2 3". A wrong position would
// show up as a failure or as wrong names in the second call. The layout is decided anew for each
// data set, so the second one is read sequentially.
TEST(ReadSeqLayouts, UnmarkedInterleavedDataSetsFollowEachOther) {
  RunOptions com;
  SequenceData d;
  const std::string text =
      "2 4\nA  AC\nB  AG\n\nGT\nTT\n"  // interleaved without a letter
      "2 3\nX  ACG\nY  TTT\n";         // sequential
  std::FILE* in = stream_with(text);
  testing::CapturedConsole con;
  ReadSeq(com, d, con.console, nullptr, in);
  EXPECT_EQ(d.seqs, (std::vector<std::string>{"ACGT", "AGTT"}));
  ReadSeq(com, d, con.console, nullptr, in);
  EXPECT_EQ(d.seqs, (std::vector<std::string>{"ACG", "TTT"}));
  EXPECT_EQ(d.seq_names, (std::vector<std::string>{"X", "Y"}));
  std::fclose(in);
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
  // The second set has more sequences and fewer sites than the first, so anything left over from
  // the first reading, or names added to the old ones instead of replacing them, would break the
  // comparisons.
  ReadSeq(com, d, console, nullptr, in);
  EXPECT_EQ(d.ns, 3);
  EXPECT_EQ(d.seq_names, (std::vector<std::string>{"X", "Y", "Z"}));
  EXPECT_EQ(d.seqs, (std::vector<std::string>{"AC", "AG", "TT"}));
  std::fclose(in);
  std::fclose(out);
}

// The listing puts a blank after every ten sites whatever the spacing of the input: seq2 is typed
// without a blank and still comes out as "ACGTACGTAC GA".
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
  // Set to 1 in the rows where the gene line should carry rates and in the one that combines the
  // option with the letter C; the default lets the other rows leave it out.
  int fix_rgene = 0;
  std::vector<std::string> details = {};  // lines shown after the message, in order
};

class ReadSeqErrors : public ::testing::TestWithParam<ErrorCase> {};

// Each row must end with status -1, whichever way the message was given. The console text is
// compared as a whole, so stray output also fails the test.
TEST_P(ReadSeqErrors, StopWithTheExactMessage) {
  const ErrorCase& c = GetParam();
  RunOptions com;
  com.fix_rgene = c.fix_rgene;
  SequenceData d;
  const ReadOutcome r = read_text(c.input, com, d);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.console, c.console);
  // An empty fatal text marks a stop whose message went to the console, so the kind of exit is
  // checked and the message field is left alone.
  if (c.fatal.empty()) {
    EXPECT_EQ(r.kind, ExitKind::kPrinted);
  } else {
    EXPECT_EQ(r.kind, ExitKind::kFatal);
    EXPECT_EQ(r.message, c.fatal);
  }
  // Compared even when the row lists none, so a row without details also requires that the reader
  // adds no explanation.
  EXPECT_EQ(r.details, c.details);
}

// Printed whenever the text starts neither with the two numbers of a PHYLIP header nor with a
// FASTA mark. It therefore also appears for an empty file and for a CLUSTAL file, before the
// search for a data block fails.
const std::string kNexusNote = "\nseq file is not vorn format.  Trying to read it as a paup file.";

// The line after a failed reading of a header without layout letter: what the interleaved
// attempt ran into.
std::string neither(const std::string& interleaved) {
  // The inserted part joins what the interleaved attempt would have printed and its message. A
  // marked file prints "err reading site 3, seq 2 group 2" and stops with "err: EOF?"; here the
  // same pair appears on one line with a colon and a blank between, and without the surrounding
  // line breaks.
  return "the sequence file reads neither in the sequential layout (above) nor in the interleaved "
         "one (" +
         interleaved + "); both were tried because the header line has no layout letter (I or S)";
}
// 2e9 sequences: the distances alone need about 20.8 EB, more than any machine has.
const std::string too_many_detail =
    "2000000000 sequences have 1999999999000000000 pairs: their distances alone need 20.8 EB of "
    "memory, more than the " +
    memory_text(usable_memory_bytes()) + " this machine has";
// The name has 35 characters. The first 30 end in "_com", so "plete" is left over and read as
// sites, and its P is not in the alphabet: this is where "P at 1 seq 1" in the rows using this
// text comes from.
const std::string kLongName =
    "the name of seq 1 (\"Homo_sapiens_mitochondrion_complete\") is longer than 30 characters: a "
    "name keeps its first 30 characters and what follows it is read as sites; shorten it to 30 "
    "characters or fewer, followed by two blanks";
// Expected both when the gene line starts with another letter, as in "X 2", and when no number
// follows the G, as in "G x".
const std::string kGeneLine =
    "a G on the header line is followed by a gene line: G, the number of genes, then the gene "
    "lengths (as \"G 2 300 500\") or, on the lines after it, a gene mark for every site";
// The letter is passed as the reader reports it, which is in upper case: the header "2 4 x" gives
// X. A digit is refused as well, so a third number on the header line is an error.
std::string bad_letter(char c) {
  return std::string(
             "after the numbers of sequences and sites the header line may hold only the "
             "letters I (interleaved), S (sequential), G (a gene line follows) and C "
             "(codon positions as genes), not ") +
         c;
}
// Shared by the four ways in which the dimensions can fail: ntax or nchar missing, or either of
// them written without its equal sign.
const std::string kDimensions =
    "the NEXUS data block of the sequence file needs a line such as \"dimensions ntax=4 "
    "nchar=100;\" (sequences and sites) before its matrix";

// The rows come in near pairs that tell checks apart. Lengths 3 and 4 fail because 7 is not 8,
// while 6 and -2 add up to the required 4 and fail only for the negative one. Three marks out of
// range stop at the mark itself; "1 2" ends two marks short and is explained, while "1 2 1 2" is
// complete but has no sequences after it. In eof_inside_sequence the interleaved attempt accepts
// the short seq2 in block 1 and fails on starting block 2, at site 9 of seq 1.
INSTANTIATE_TEST_SUITE_P(
    Messages, ReadSeqErrors,
    ::testing::Values(
        ErrorCase{"bad_format_letter", "2 4 x\n", "\nBad option X\n", "", 0, {bad_letter('X')}},
        ErrorCase{
            "digit_as_format_letter", "2 4 I 2\n", "\nBad option 2\n", "", 0, {bad_letter('2')}},
        ErrorCase{"too_many_sequences",
                  "2000000000 4\n",
                  "",
                  "too many sequences.. raise NS?",
                  0,
                  {too_many_detail}},
        ErrorCase{"no_sequences", "0 4\n", "", "bad numbers of sequences (0) or sites (4)"},
        ErrorCase{"negative_sites", "2 -4\n", "", "bad numbers of sequences (2) or sites (-4)"},
        ErrorCase{"header_line_unreadable", "2 4", "", "err ReadSeq: first line"},
        ErrorCase{"letter_outside_alphabet",
                  "2 4\nseq1  ACGT\nseq2  ACXT\n",
                  "\nerr: X at 3 seq 2.",
                  "",
                  0,
                  {neither("err:X at 3 seq 2 block 1.")}},
        ErrorCase{"eof_inside_sequence",
                  "2 8\nseq1  ACGTACGT\nseq2  ACG\n",
                  "\nEOF at site 4, seq 2\n",
                  "",
                  0,
                  {neither("err reading site 9, seq 1 group 2: err: EOF?")}},
        ErrorCase{"eof_before_name",
                  "2 4\nseq1  ACGT\n",
                  "",
                  "err: EOF?",
                  0,
                  {neither("err reading site 1, seq 2 group 1: err: EOF?")}},
        ErrorCase{"eof_after_blank",
                  "2 4\nseq1  ACGT\n\n",
                  "",
                  "err: EOF",
                  0,
                  {neither("1, seq 2 group 1: err: empty line.")}},
        ErrorCase{"two_blank_lines",
                  "2 4\nseq1  ACGT\n\n\nseq2  ACGT\n",
                  "err: empty line (seq 2)\n",
                  "",
                  0,
                  {neither("1, seq 2 group 1: err: empty line.")}},
        ErrorCase{"dot_in_first_sequence",
                  "2 4\nseq1  A.GT\n",
                  "",
                  "err: . in 1st seq.?",
                  0,
                  {neither("err: . in 1st seq, group 1.")}},
        ErrorCase{"code_255", "1 4\nseq1  AC\xffGT\n", "", "err: EOF?", 0, {neither("err: EOF")}},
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
        ErrorCase{"gene_lengths_do_not_add_up",
                  "2 8 G\nG 2 3 4\n",
                  "\n     3     4\n     8 != 7",
                  "ls for genes",
                  0,
                  {"the 2 gene lengths on the gene line add up to 7; they must be whole numbers "
                   "of 0 or more adding up to the 8 sites of the header"}},
        ErrorCase{"negative_gene_length",
                  "1 4 G\nG 2 6\n-2\n",
                  "\n     6    -2",
                  "ls for genes",
                  0,
                  {"the 2 gene lengths on the gene line add up to 4; they must be whole numbers "
                   "of 0 or more adding up to the 4 sites of the header"}},
        ErrorCase{"bad_gene_mark",
                  "2 4 G\nG 2\n1 2 3 1\n",
                  "\ngene mark 3 at 3?\n",
                  "",
                  0,
                  {"the gene line gives 2 genes: the marks of the sites are 1 to 2, one per site "
                   "(single digits)"}},
        ErrorCase{"gene_mark_zero",
                  "2 4 G\nG 2\n1201\n",
                  "\ngene mark 0 at 3?\n",
                  "",
                  0,
                  {"the gene line gives 2 genes: the marks of the sites are 1 to 2, one per site "
                   "(single digits)"}},
        ErrorCase{"twelve_gene_mark",
                  "1 3 G\nG 12\n1 13 2\n",
                  "\ngene mark 13 at 2?\n",
                  "",
                  0,
                  {"the gene line gives 12 genes: the marks of the sites are 1 to 12, one per "
                   "site, between blanks"}},
        ErrorCase{"too_many_genes",
                  "2 4 G\nG 101\n",
                  "",
                  "raise NGENE?",
                  0,
                  {"the gene line gives 101 genes for 4 sites: up to 100 genes, or as many "
                   "genes as there are sites, are accepted"}},
        ErrorCase{"no_genes", "2 4 G\nG 0 4\n", "", "bad number of genes 0"},
        ErrorCase{"gene_line_not_G", "2 4 G\nX 2\n", "..Bad option X\n", "", 0, {kGeneLine}},
        ErrorCase{"gene_line_missing", "2 4 G\n", "", "EOF at gene line"},
        ErrorCase{
            "expecting_gene_count", "2 4 G\nG x\n", "", "expecting #gene here..", 0, {kGeneLine}},
        ErrorCase{"eof_at_lgene", "2 4 G\nG 2 3\n", "", "EOF at lgene"},
        ErrorCase{"eof_in_marks",
                  "2 4 G\nG 2\n1 2",
                  "",
                  "err: option lines",
                  0,
                  {"the gene marks give 2 sites of the 4 of the header: one mark per site is "
                   "expected (single digits; the sequences' letters are skipped while looking "
                   "for the next)"}},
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
        ErrorCase{"codon_without_G",
                  "2 6 C\n",
                  "",
                  "option C?",
                  0,
                  {"C (codon positions as three genes) comes with G, as in \"2 6 GC\""}},
        ErrorCase{"codon_length",
                  "2 5 GC\n",
                  "",
                  "option C?",
                  0,
                  {"C (codon positions as three genes) needs a number of sites that is a "
                   "multiple of 3, not 5"}},
        ErrorCase{"codon_and_gene_line", "2 6 GGC\nG 2 3 3\n", "",
                  "incorrect option format, use GC?\n"},
        ErrorCase{"codon_with_fixed_gene_rates",
                  "2 6 GC\na  ACGTAC\nb  ACGTAC\n",
                  "",
                  "err: fix_rgene?",
                  1,
                  {"fix_rgene = 1 reads the genes' rates from a gene line, and C (codon positions "
                   "as three genes) takes the place of that line: set fix_rgene = 0 to estimate "
                   "the rates of the three positions"}},
        ErrorCase{"fasta_unequal_lengths",
                  ">a\nACGT\n>b\nACG\n",
                  "",
                  "FASTA: seq 2 (b) has 3 sites, seq 1 (a) has 4",
                  0,
                  {"the sequences of an alignment have the same number of sites, gaps included"}},
        ErrorCase{"fasta_no_sites", ">a\nACGT\n>b\n>c\nACGT\n", "",
                  "FASTA: seq 2 (b) has no sites"},
        ErrorCase{"fasta_bad_letter", ">a\nACGT\n>b\nAC\nJT\n", "\nerr: J at 3 seq 2.", ""},
        ErrorCase{"fasta_dot_in_first", ">a\nA.GT\n", "", "err: . in 1st seq.?"},
        ErrorCase{"fasta_dot_beyond_first", ">a\nAC\n>b\nAC.\n", "",
                  "err: . at site 3 seq 2 has no site of the 1st seq to copy"},
        ErrorCase{"long_name_then_a_site_letter",
                  "2 12\nHomo_sapiens_mitochondrion_complete  ACGTACGTACGT\ns2  ACGTACGTACGT\n",
                  "\nerr: P at 1 seq 1.",
                  "",
                  0,
                  {kLongName, neither("err:P at 1 seq 1 block 1.")}},
        ErrorCase{"long_name_in_a_marked_layout",
                  "2 12 S\nHomo_sapiens_mitochondrion_complete  ACGTACGTACGT\ns2  ACGTACGTACGT\n",
                  "\nerr: P at 1 seq 1.",
                  "",
                  0,
                  {kLongName}},
        ErrorCase{"empty_file",
                  " \n\n",
                  kNexusNote,
                  "seq err1: EOF",
                  0,
                  {"nothing is left in the sequence file to read as a data set (does ndata ask "
                   "for more data sets than it holds?)"}},
        ErrorCase{"neither_phylip_fasta_nor_nexus",
                  "CLUSTAL W\n\ns1  ACGT\n",
                  kNexusNote,
                  "seq err1: EOF",
                  0,
                  {"the sequence file is in none of the layouts read: tried PHYLIP (a first line "
                   "with the numbers of sequences and sites, as \"4 100\"), FASTA (a first line "
                   "starting with \">\") and NEXUS (a \"begin data;\" block, not found)"}},
        ErrorCase{"nexus_no_ntax",
                  "#NEXUS\nbegin data;\n",
                  kNexusNote,
                  "seq err2: EOF",
                  0,
                  {kDimensions}},
        ErrorCase{"nexus_ntax_without_equal",
                  "#NEXUS\nbegin data;\ndimensions nchar=4 ntax 2;\n",
                  kNexusNote,
                  "seq err",
                  0,
                  {kDimensions}},
        ErrorCase{"nexus_no_nchar",
                  "#NEXUS\nbegin data;\ndimensions ntax=2;\n",
                  kNexusNote,
                  "err: expect nchar",
                  0,
                  {kDimensions}},
        ErrorCase{"nexus_nchar_without_equal",
                  "#NEXUS\nbegin data;\ndimensions ntax=2 nchar 4;\n",
                  kNexusNote,
                  "err",
                  0,
                  {kDimensions}},
        ErrorCase{"nexus_no_matrix",
                  "#NEXUS\nbegin data;\ndimensions ntax=2 nchar=4;\n",
                  kNexusNote + "\nns: 2\tls: 4\n",
                  "seq err1: EOF",
                  0,
                  {"the NEXUS data block of the sequence file has no \"matrix\" line before the "
                   "sequences"}},
        ErrorCase{"nexus_too_many",
                  "#NEXUS\nbegin data;\ndimensions ntax=2000000000 nchar=4;\nmatrix\n",
                  kNexusNote + "\nns: 2000000000\tls: 4\n",
                  "too many sequences.. raise NS?",
                  0,
                  {too_many_detail}}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.label); });

// The second number of sites, 99999999999, does not fit in a 32-bit int, yet both headers must end
// in the same way.
TEST(ReadSeqOversized, HugeHeadersEndAtTheEndOfTheData) {
  // A header announcing far more sites than the file holds: memory follows the input, and the
  // reader stops where the data end.
  for (const char* ls : {"1000000000", "99999999999"}) {
    RunOptions com;
    SequenceData d;
    const ReadOutcome r = read_text(std::string("2 ") + ls + "\nseq1  ACGT\n", com, d);
    ASSERT_TRUE(r.exited) << ls;
    EXPECT_EQ(r.kind, ExitKind::kPrinted);
    // Four sites were stored and the fifth was wanted when the data ended. The position depends on
    // the input alone, not on the number in the header.
    EXPECT_EQ(r.console, "\nEOF at site 5, seq 1\n");
  }
}

// Covers both kinds of long line: one that is long because the header announces that many sites,
// and one that is far longer than its header calls for.
TEST(ReadSeqOversized, LongLinesAndNames) {
  // Sites on one line far longer than the minimum line buffer.
  const int ls = 1'500'000;
  std::string a(ls, 'A'), c(ls, 'C');
  // A different last letter shows whether the end of the line arrived; in a run of equal letters a
  // shift would go unseen.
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
  // The first reading had no ambiguities and so set this option to 1. Left at that, the next one
  // would remove its sites, as seq 1 is all N, and stop with no sites left.
  com.cleandata = 0;
  // Of the 200 letters, 30 form the name and the next four become the sites. The real ACGT on that
  // line is never reached, because seq 1 already has its 4 sites.
  r = read_text("2 4\n" + std::string(200, 'n') + "  ACGT\nseq1  " + big + "\n", com, d);
  ASSERT_FALSE(r.exited) << r.message;
  EXPECT_EQ(d.seq_names[0], std::string(30, 'n'));
  EXPECT_EQ(d.seqs[0], "NNNN");  // a 200-character name: cut at 30, the rest read as sites
  EXPECT_EQ(d.seq_names[1], "seq1");
  EXPECT_EQ(d.seqs[1], "TTTT");
  // With one sequence line for two sequences, the first piece gives seq1 its four sites and the
  // second piece has to serve as the line of seq 2: 30 letters T as the name, then four more as
  // sites.
  r = read_text("2 4\nseq1  " + big + "\n", com, d);
  ASSERT_FALSE(r.exited);
  EXPECT_EQ(d.seq_names[1], std::string(30, 'T'));  // the second piece of the same line
}

// The first call prints 6 sites at 4 to a line, in groups of 2, with dots where the second
// sequence equals the first. Gaps and question marks are printed as they are even when equal, so
// "AC-CT?" under "AC-GT?" becomes ".. -C" and ".?".
TEST(AlignmentPrint, BlocksDotsGroupsAndSiteMap) {
  const std::vector<std::string> names{"one", "two"};
  const std::vector<std::string> seqs{"AC-GT?", "AC-CT?"};
  // Reverses the order: printed position h shows site map[h], so position 0 shows site 5 and
  // "AC-GT?" comes out as "?TG-CA".
  const std::vector<int> map{5, 4, 3, 2, 1, 0};
  EXPECT_EQ(testing::capture_output(
                [&](std::FILE* f) { PrintAlignment(f, names, seqs, 2, 6, 4, 2, true); }),
            "\none                   AC -G \ntwo                   .. -C \n"
            "\none                   T? \ntwo                   .? \n\n\n");
  // Empty names leave out the name column, and a group size of 0 prints the line without blanks.
  EXPECT_EQ(testing::capture_output(
                [&](std::FILE* f) { PrintAlignment(f, {}, seqs, 2, 6, 6, 0, false, map); }),
            "\n?TG-CA\n?TC-CA\n\n\n");
  // Codes rather than letters: 0 to 3 stand for T, C, A and G, and 17 is printed as a gap. The
  // list in braces keeps the zero bytes, which would end an ordinary C string. Eleven codes are
  // used so that the blank after the tenth shows.
  const std::string codes{0, 1, 2, 3, 17, 0, 1, 2, 3, 0, 1};
  EXPECT_EQ(testing::capture_output([&](std::FILE* f) { print_sequence(f, codes, 11, true); }),
            "TCAG-TCAGT C");
  // Here the text holds letters already, so the flag is false. Two sites are printed through the
  // map, site 3 and then site 0, giving T and A.
  EXPECT_EQ(testing::capture_output([&](std::FILE* f) {
              print_sequence(f, "ACGT", 2, false, std::vector<int>{3, 0});
            }),
            "TA");
  // Four values for a matrix of 2 by 2, stored row by row. Each number takes a field of six
  // characters, sign included, and every row starts with a line break.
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
  // Expected values for one file: cleandata is what ReadSeq must leave in the options, 1 for a
  // file without gaps or ambiguities and 0 for one that has them.
  struct Case {
    const char* file;
    int ns, ls, cleandata;
    const char* first_name;
  };
  for (const Case& c :
       {Case{"example.nuc", 10, 800, 1, "Arvel"}, Case{"gappy.nuc", 8, 600, 0, "Kessa"}}) {
    // Adds the file name to a failure message, as both files run through the same checks.
    SCOPED_TRACE(c.file);
    FileHandle f;
    ASSERT_TRUE(f.open(std::string(TAVLIK_EXAMPLES) + "/" + c.file, "r"));
    RunOptions com;
    com.model = HKY85;
    SequenceData d;
    std::FILE* out = std::tmpfile();
    const Console console{out, nullptr};
    // Has to come before Initialize, which works on the sites stored here. The options are new for
    // each file, so the value of cleandata found for one does not affect the other.
    ReadSeq(com, d, console, nullptr, f.get());
    EXPECT_EQ(d.ns, c.ns);
    EXPECT_EQ(d.ls, c.ls);
    EXPECT_EQ(com.cleandata, c.cleandata);
    EXPECT_EQ(d.seq_names[0], c.first_name);
    const std::string report =
        testing::capture_output([&](std::FILE* rep) { Initialize(com, d, console, rep); });
    double total = 0;
    // After Initialize only the first npatt weights count, each being the number of sites that
    // share a pattern. Their sum must give back the number of sites, and as they are whole numbers
    // the comparison of doubles is exact.
    for (int p = 0; p < d.npatt; p++) total += d.pattern_weight[p];
    EXPECT_EQ(total, c.ls);
    // Strictly fewer patterns than sites, so at least two equal columns were really merged.
    EXPECT_LT(d.npatt, c.ls);
    // Checks both directions: the note about ambiguity characters must be in the report of the
    // file with gaps and absent from that of the other.
    EXPECT_EQ(report.find("(Ambiguity characters are used") != std::string::npos, c.cleandata == 0);
    std::fclose(out);
  }
}

}  // namespace
}  // namespace tavlik
