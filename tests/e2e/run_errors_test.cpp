// Runs of the built program on inputs a user can get wrong, and on oversized inputs.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/allocation.h"
#include "base/fatal_error.h"
#include "support/test_support.h"

namespace tavlik {
namespace {

using testing::read_file;
using testing::run_tavlik;
using testing::RunResult;
using testing::TempDir;
using testing::write_file;

using Files = std::vector<std::pair<std::string, std::string>>;

const std::string kBaseCtl = "seqfile = s.nuc\noutfile = o.txt\ntreefile = t.trees\n";

// Each of s2, s3 and s4 differs from s1 at a single site: site 12, site 5 and site 3. The names s1
// to s4 are also the ones the tree cases write in their trees, so renaming a sequence here changes
// what those cases test.
const std::string kClean =
    "4 12\n"
    "s1  ACGTACGTACGT\n"
    "s2  ACGTACGTACGA\n"
    "s3  ACGTTCGTACGT\n"
    "s4  ACCTACGTACGT\n";

// The same alignment in two genes of 6 sites.
const std::string kTwoGenes =
    "4 12 G\nG 2 6 6\n"
    "s1  ACGTACGTACGT\n"
    "s2  ACGTACGTACGA\n"
    "s3  ACGTTCGTACGT\n"
    "s4  ACCTACGTACGT\n";

// Builds the text of a fatal error around the bare message. The period is added here even when the
// message brings its own, so "fix rho to 0 if alpha=0." is expected with two periods.
std::string fatal(const std::string& message) {
  // A message that ends in a newline gets its period on a line of its own: "\nctl file open
  // error.\n" becomes "\nerror: \nctl file open error.\n.\n".
  return "\nerror: " + message + ".\n";
}
// The designed message and, after it, the line saying what caused it and what is accepted.
std::string fatal(const std::string& message, const std::string& detail) {
  // The detail follows the newline that closes the message and gets a newline but no period, so a
  // case must write the detail exactly as the program prints it.
  return fatal(message) + detail + "\n";
}
// A message the program prints itself, then the line of detail.
std::string printed(const std::string& message, const std::string& detail) {
  // Unlike fatal(), this adds neither "error: " nor a period. A message that already ends in a
  // newline, such as "\noption Noisy in tavlik.ctl\n", is therefore followed by an empty line
  // before the detail.
  return message + "\n" + detail + "\n";
}
// What the interleaved reading of a header without layout letter ran into.
std::string neither(const std::string& interleaved) {
  return "s.nuc reads neither in the sequential layout (above) nor in the interleaved one (" +
         interleaved + "); both were tried because the header line has no layout letter (I or S)";
}

// One run and its expected ending. The cases fill the fields by position, so their order matters:
// swapping args and stdout_end would still compile, as both are strings.
struct ErrorCase {
  // Becomes the last part of the test's name, so it must be unique within the suite and hold only
  // letters, digits and underscores; GoogleTest rejects other names.
  const char* label;
  // An empty list is valid and leaves the folder empty, which is how the cases without a control
  // file are made.
  Files files;  // written into a fresh folder; "dir:<name>" makes a folder
  // Empty when the run is to look for tavlik.ctl itself; otherwise it names the control file.
  std::string args;
  // Only the tail is compared, because the program may print progress before it fails. Nothing may
  // follow the message, so a run that carried on after reporting the error fails the case.
  std::string stdout_end;  // what standard output ends with
};
// GoogleTest finds this overload by the type's namespace and uses it to show the parameter. It has
// to stay in the same namespace as ErrorCase; otherwise the parameter is printed in GoogleTest's
// fallback form, which is unreadable here.
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.label;
}

// The extra lines go after the base options and may repeat a keyword: the cases with overlong
// names give treefile or seqfile a second time this way. The tree file t.trees is named in the
// control file but not written, so a case that must get as far as the trees uses with_tree().
Files with_ctl(const std::string& extra, const std::string& seq = kClean) {
  return {{"tavlik.ctl", kBaseCtl + extra}, {"s.nuc", seq}};
}

// The control file and the clean alignment with tree file `trees`.
Files with_tree(const std::string& trees, const std::string& extra = "") {
  // Starts from the default clean alignment, so a failure in a tree case comes from the tree text
  // or from the extra options and not from the sequences.
  Files files = with_ctl(extra);
  // The name has to match the treefile option in kBaseCtl.
  files.push_back({"t.trees", trees});
  return files;
}

// Sets up the folder in the order of the list and then runs the program in it. Both parameterized
// tests go through here, so a new kind of entry becomes available to the two suites at once.
RunResult run_in(const TempDir& dir, const Files& files, const std::string& args) {
  for (const auto& [name, text] : files) {
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test; a name with "dir:" further along is still a file. The four characters of the prefix
    // are then cut off, so "dir:s.nuc" makes a folder s.nuc, and the text of such an entry is
    // ignored.
    if (name.rfind("dir:", 0) == 0)
      std::filesystem::create_directory(dir.file(name.substr(4)));
    else
      write_file(dir.file(name), text);
  }
  // Has to come last, since the program must find the files and folders of the case already in
  // place.
  return run_tavlik(dir.path(), args);
}

// The terse messages of the design, each followed by the line that names the file, line, option
// or value that caused it and what is accepted (cases without such a line end as designed).
class UserErrors : public ::testing::TestWithParam<ErrorCase> {};

// Runs once for each entry of the table below. The three checks are independent and do not stop
// one another, so one failing run shows a wrong status and a wrong message together.
TEST_P(UserErrors, ExactMessageAndStatus255) {
  // A folder for each case keeps the report and side files of one run from being seen by the next.
  TempDir dir;
  const RunResult r = run_in(dir, GetParam().files, GetParam().args);
  // Tells a reported user error apart from both success and a crash. The whole output is shown on
  // failure, since the message printed instead is usually what explains it.
  EXPECT_EQ(r.status, 255) << r.out << r.err;
  // The comparison is exact to the last newline. On a mismatch only the last 300 characters are
  // shown; the size is checked first because subtracting 300 from a shorter length would wrap
  // around.
  EXPECT_TRUE(r.out.ends_with(GetParam().stdout_end))
      << "stdout ends with:\n"
      << r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0);
  // Errors are expected on standard output, fatal ones included, so anything on the error stream
  // fails the case.
  EXPECT_EQ(r.err, "");
}

// One character more than the 95 that a file name may have, so the case sits right at the limit.
const std::string k96(96, 'f');

// The positions in the messages follow from the inputs. "Homo_sapiens_mitochondrion_complete" is
// cut after 30 characters, at "com", so the next letter is reported as P at site 1. In the
// interleaved case O is the fourth letter of the second block, after six sites, hence site 10. A
// tree of 4 species has at most 2 x 4 - 1 = 7 nodes, while "(((((s1,s2)))),s3,s4);" needs 4 tips
// and 5 groups. The memory figure is computed while the tests run, so it suits the machine at
// hand.
INSTANTIATE_TEST_SUITE_P(
    Runs, UserErrors,
    ::testing::Values(
        // Control file.
        ErrorCase{"no_control_file",
                  {},
                  "",
                  fatal("\nctl file open error.\n",
                        "tavlik.ctl cannot be opened (no such file): the control file is "
                        "tavlik.ctl in the working folder, or the file named on the command "
                        "line")},
        ErrorCase{"named_control_file_missing",
                  {},
                  "other.ctl",
                  fatal("\nctl file open error.\n",
                        "other.ctl cannot be opened (no such file): the control file is "
                        "tavlik.ctl in the working folder, or the file named on the command "
                        "line")},
        ErrorCase{"control_file_a_folder",
                  {{"dir:other.ctl", ""}},
                  "other.ctl",
                  fatal("\nctl file open error.\n",
                        "other.ctl cannot be opened (a folder, not a file): the control file is "
                        "tavlik.ctl in the working folder, or the file named on the command "
                        "line")},
        ErrorCase{"control_file_name_too_long",
                  {},
                  std::string(120, 'c'),
                  fatal("control file name longer than 95 characters")},
        ErrorCase{"unknown_keyword", with_ctl("seqfile=a.txt\n"), "",
                  printed("\noption seqfile=a.txt in tavlik.ctl\n",
                          "line 4: write the option with blanks around the equal sign: seqfile = "
                          "a.txt")},
        ErrorCase{"unknown_keyword_in_other_case", with_ctl("Noisy = 2\n"), "",
                  printed("\noption Noisy in tavlik.ctl\n",
                          "line 4: Noisy is not an option: did you mean noisy? (keywords are "
                          "case-sensitive)")},
        ErrorCase{"unknown_keyword_named_file",
                  {{"my.ctl", "noisyness = 1\n"}},
                  "my.ctl",
                  printed("\noption noisyness in my.ctl\n",
                          "line 1: noisyness is not an option; the options are seqfile, outfile, "
                          "treefile, noisy, cleandata, verbose, runmode, method, clock, fix_rgene, "
                          "Mgene, nhomo, getSE, RateAncestor, model, fix_kappa, kappa, fix_alpha, "
                          "alpha, Malpha, ncatG, fix_rho, rho, nparK, ndata, Small_Diff, icode, "
                          "nthreads")},
        ErrorCase{
            "missing_equal_sign", with_ctl("noisy 2\n"), "",
            fatal("err: option file. add space around the equal sign =",
                  "line 4 of tavlik.ctl (\"noisy 2\") has no \"=\": each option is written as "
                  "keyword = value")},
        ErrorCase{"rho_without_gamma", with_ctl("rho = 0.3\n"), "",
                  fatal("fix rho to 0 if alpha=0.",
                        "rho = 0.3, fix_rho = 1 with alpha = 0 in tavlik.ctl: correlated rates "
                        "need alpha > 0; with alpha = 0 use rho = 0 and fix_rho = 1")},
        ErrorCase{
            "nhomo_with_nparK", with_ctl("model = 4\nnparK = 2\nnhomo = 3\n"), "",
            fatal("nhomo & nparK",
                  "nhomo = 3 with nparK = 2 in tavlik.ctl: free rate classes need nhomo = 0")},
        ErrorCase{"kappa_not_positive", with_ctl("model = 4\nkappa = 0\n"), "",
                  fatal("init kappa..",
                        "kappa = 0 in tavlik.ctl: kappa must be above 0 (only model = 3, F84, "
                        "accepts kappa <= 0)")},
        ErrorCase{"alpha_not_positive", with_ctl("fix_alpha = 0\nalpha = -1\n"), "",
                  fatal("init alpha..",
                        "alpha = -1 with fix_alpha = 0 in tavlik.ctl: the gamma shape to estimate "
                        "starts above 0")},
        ErrorCase{"ncatG_out_of_range", with_ctl("alpha = 0.5\nncatG = 50\n"), "",
                  fatal("ncatG",
                        "ncatG = 50 in tavlik.ctl: with alpha = 0.5 (gamma rates) ncatG must be 2 "
                        "to 40")},
        ErrorCase{"nhomo_with_wrong_model", with_ctl("model = 5\nnhomo = 2\n"), "",
                  fatal("nhomo",
                        "nhomo = 2 in tavlik.ctl takes model = 1 (K80), 3 (F84) or 4 (HKY85), not "
                        "model = 5 (TN93)")},
        ErrorCase{"nhomo_3_with_wrong_model", with_ctl("model = 1\nnhomo = 3\n"), "",
                  fatal("nhomo",
                        "nhomo = 3 in tavlik.ctl takes model = 3 (F84) or 4 (HKY85), not model = 1 "
                        "(K80)")},
        ErrorCase{"nhomo_with_search", with_ctl("model = 4\nnhomo = 2\nrunmode = 2\n"), "",
                  fatal("nhomo incompatible with runmode",
                        "nhomo = 2 in tavlik.ctl works with runmode = 0 (the trees of the tree "
                        "file) only, not runmode = 2")},
        ErrorCase{
            "nhomo_with_method", with_ctl("model = 4\nnhomo = 3\nmethod = 1\n"), "",
            fatal("nhomo & method.", "nhomo = 3 in tavlik.ctl needs method = 0, not method = 1")},
        ErrorCase{"clock_with_search", with_ctl("clock = 1\nrunmode = 4\n"), "",
                  fatal("runmode & clock?",
                        "clock = 1 in tavlik.ctl works with runmode 0, 1 or 2, not runmode = 4")},
        ErrorCase{"stepwise_addition_with_nparK", with_ctl("model = 4\nrunmode = 3\nnparK = 1\n"),
                  "",
                  fatal("runmode etc.",
                        "runmode = 3 (stepwise addition) in tavlik.ctl needs nparK = 0 (not 1) "
                        "and no frequency sets left by nhomo from an earlier data set")},
        ErrorCase{"file_name_too_long", with_ctl("treefile = " + k96 + "\n"), "",
                  fatal("file name of treefile longer than 95 characters")},
        ErrorCase{"model_out_of_table", with_ctl("model = 12\n"), "",
                  fatal("model = 12 is not one of 0..7")},
        // Options against the data.
        ErrorCase{"not_coding",
                  with_ctl("icode = 0\n",
                           "4 10\ns1  ACGTACGTAC\ns2  ACGTACGTAC\n"
                           "s3  ACGTACGTAC\ns4  ACGTACGTAC\n"),
                  "",
                  fatal("this is not a coding sequence.  Remove icode?",
                        "icode (codons) needs a number of sites that is a multiple of 3 and 1 or 3 "
                        "genes; s.nuc has 10 sites and 1 gene")},
        ErrorCase{"gene_file_not_creatable",
                  {{"tavlik.ctl", kBaseCtl + "model = 4\nMgene = 1\n"},
                   {"s.nuc", kTwoGenes},
                   {"dir:Gene1.seq", ""}},
                  "",
                  fatal("file creation err.")},
        ErrorCase{"Mgene_for_one_gene", with_ctl("model = 4\nMgene = 2\n"), "",
                  fatal("option Mgene for 1 gene?",
                        "Mgene = 2 needs two or more genes (a G on the header line of s.nuc and a "
                        "gene line); s.nuc has 1 gene")},
        ErrorCase{
            "nhomo_with_genes", with_ctl("model = 4\nnhomo = 1\n", kTwoGenes), "",
            fatal("nhomo for mutliple genes?", "nhomo = 1 works with one gene; s.nuc has 2 genes")},
        ErrorCase{"Malpha_without_gamma", with_ctl("model = 4\nMalpha = 1\n", kTwoGenes), "",
                  fatal("Malpha",
                        "Malpha = 1 (a gamma shape per gene) needs alpha > 0, fix_alpha = 0 and "
                        "two or more genes; here alpha = 0, fix_alpha = 1 and s.nuc has 2 genes")},
        ErrorCase{
            "Malpha_with_rho",
            with_ctl("model = 4\nMalpha = 2\nalpha = 1\nfix_alpha = 0\nrho = 0.2\n", kTwoGenes), "",
            fatal("Malpha or rho", "Malpha = 2 with rho = 0.2: one shape per gene needs rho = 0")},
        ErrorCase{"model_and_Mgene", with_ctl("model = 0\nMgene = 2\n", kTwoGenes), "",
                  fatal("model || Mgene",
                        "model = 0 (JC69) with Mgene = 2: JC69 and UNREST take Mgene 0 or 1, F81 "
                        "takes 0 to 2, K80 takes 0, 1 or 3, the other models 0 to 4")},
        // Files of the driver.
        ErrorCase{"no_outfile_name",
                  {{"tavlik.ctl", "seqfile = s.nuc\n"}, {"s.nuc", kClean}},
                  "",
                  fatal("outfile creation err.",
                        "the control file names no outfile (outfile = <report file>)")},
        ErrorCase{"outfile_folder_missing",
                  {{"tavlik.ctl", "seqfile = s.nuc\noutfile = x/o.txt\n"}, {"s.nuc", kClean}},
                  "",
                  fatal("outfile creation err.",
                        "outfile = x/o.txt cannot be created: check that its folder exists and can "
                        "be written")},
        ErrorCase{"pvalues_not_writable",
                  {{"tavlik.ctl", kBaseCtl}, {"s.nuc", kClean}, {"dir:pvalues.out", ""}},
                  "",
                  fatal("pvalues file creation err",
                        "pvalues.out cannot be created in the working folder")},
        ErrorCase{"sequence_file_missing",
                  {{"tavlik.ctl", kBaseCtl}},
                  "",
                  "\n\nSequence file s.nuc not found!\n\nseqfile = s.nuc in the control file: no "
                  "such file\n"},
        ErrorCase{"sequence_file_a_folder",
                  {{"tavlik.ctl", kBaseCtl}, {"dir:s.nuc", ""}},
                  "",
                  "\n\nSequence file s.nuc not found!\n\nseqfile = s.nuc in the control file: a "
                  "folder, not a file\n"},
        // An initial-values file that is there but cannot be read would drop its values unsaid.
        ErrorCase{"initial_values_file_a_folder",
                  {{"tavlik.ctl", kBaseCtl}, {"s.nuc", kClean}, {"dir:in.tavlik", ""}},
                  "",
                  fatal("in.tavlik cannot be read", "a folder, not a file")},
        // The sequence file.
        ErrorCase{
            "bad_format_letter", with_ctl("", "4 12 x\ns1  ACGTACGTACGT\n"), "",
            printed("\nBad option X\n",
                    "after the numbers of sequences and sites the header line may hold only "
                    "the letters I (interleaved), S (sequential), G (a gene line follows) and "
                    "C (codon positions as genes), not X")},
        ErrorCase{"letter_outside_alphabet",
                  with_ctl("", "4 12\ns1  ACGTACGTACGT\ns2  ACGTJCGTACGT\n"), "",
                  printed("\nerr: J at 5 seq 2.", neither("err:J at 5 seq 2 block 1."))},
        ErrorCase{"letter_outside_alphabet_interleaved",
                  with_ctl("", "2 12 I\ns1  ACGTAC\ns2  ACGTAC\n\nGTACGT\nGTAOGT\n"), "",
                  "\nerr:O at 10 seq 2 block 2."},
        ErrorCase{"end_of_file_in_sequence",
                  with_ctl("", "3 12\ns1  ACGTACGTACGT\ns2  ACGTACGTACGT\ns3  ACGTAC\n"), "",
                  printed("\nEOF at site 7, seq 3\n",
                          neither("err reading site 13, seq 1 group 2: err: EOF?"))},
        ErrorCase{"end_of_file_in_marked_sequential",
                  with_ctl("", "3 12 S\ns1  ACGTACGTACGT\ns2  ACGTACGTACGT\ns3  ACGTAC\n"), "",
                  "\nEOF at site 7, seq 3\n"},
        ErrorCase{"long_name_read_as_sites",
                  with_ctl("",
                           "2 12\nHomo_sapiens_mitochondrion_complete  ACGTACGTACGT\n"
                           "s2  ACGTACGTACGT\n"),
                  "",
                  printed("\nerr: P at 1 seq 1.",
                          "the name of seq 1 (\"Homo_sapiens_mitochondrion_complete\") is longer "
                          "than 30 characters: a name keeps its first 30 characters and what "
                          "follows it is read as sites; shorten it to 30 characters or fewer, "
                          "followed by two blanks\n" +
                              neither("err:P at 1 seq 1 block 1."))},
        ErrorCase{"neither_phylip_fasta_nor_nexus",
                  with_ctl("", "CLUSTAL W multiple sequence alignment\n\ns1  ACGT\n"), "",
                  "\nseq file is not vorn format.  Trying to read it as a paup file." +
                      fatal("seq err1: EOF",
                            "s.nuc is in none of the layouts read: tried PHYLIP (a first line "
                            "with the numbers of sequences and sites, as \"4 100\"), FASTA (a "
                            "first line starting with \">\") and NEXUS (a \"begin data;\" block, "
                            "not found)")},
        ErrorCase{"fasta_of_unequal_lengths", with_ctl("", ">s1\nACGTAC\n>s2\nACGT\n"), "",
                  fatal("FASTA: seq 2 (s2) has 4 sites, seq 1 (s1) has 6",
                        "the sequences of an alignment have the same number of sites, gaps "
                        "included")},
        ErrorCase{"dot_in_first_sequence", with_ctl("", "2 4\ns1  AC.T\ns2  ACGT\n"), "",
                  fatal("err: . in 1st seq.?", neither("err: . in 1st seq, group 1."))},
        ErrorCase{"too_many_sequences", with_ctl("", "2000000000 10\n"), "",
                  fatal("too many sequences.. raise NS?",
                        "2000000000 sequences have 1999999999000000000 pairs: their distances "
                        "alone need 20.8 EB of memory, more than the " +
                            memory_text(usable_memory_bytes()) + " this machine has")},
        ErrorCase{"gene_lengths_do_not_add_up", with_ctl("", "4 12 G\nG 2 5 6\n"), "",
                  "\n     5     6\n    12 != 11" +
                      fatal("ls for genes",
                            "the 2 gene lengths on the gene line add up to 11; they must be whole "
                            "numbers of 0 or more adding up to the 12 sites of the header")},
        ErrorCase{"bad_gene_mark", with_ctl("", "4 12 G\nG 2\n111111333333\n"), "",
                  printed("\ngene mark 3 at 7?\n",
                          "the gene line gives 2 genes: the marks of the sites are 1 to 2, one "
                          "per site (single digits)")},
        ErrorCase{"gene_marks_short_of_the_sites",
                  with_ctl("", "4 12 G\nG 2\n11111122222\nh  ACGTACGTACGT\n"), "",
                  fatal("err: option lines",
                        "the gene marks give 11 sites of the 12 of the header: one mark per site "
                        "is expected (single digits; the sequences' letters are skipped while "
                        "looking for the next)")},
        ErrorCase{"more_data_sets_asked_than_held", with_tree("((s1,s2),s3,s4);\n", "ndata = 2\n"),
                  "",
                  "\nseq file is not vorn format.  Trying to read it as a paup file." +
                      fatal("seq err1: EOF",
                            "nothing is left in s.nuc to read as a data set (does ndata ask for "
                            "more data sets than it holds?)")},
        // The tree file.
        ErrorCase{"tree_file_neither_tree_nor_header", with_tree("tree1 = ((s1,s2),s3,s4);\n"), "",
                  "\n# seqs in tree file does not match.  Read as the nexus format.\n" +
                      fatal("tree err1: EOF",
                            "the tree file starts neither with a tree, nor with the numbers of "
                            "species and trees (as \"4 1\"), nor with a NEXUS \"begin trees\" "
                            "block")},
        ErrorCase{"tree_ends_inside_parentheses", with_tree("((s1,s2;s3,s4);\n"), "",
                  fatal("; in treefile", "the tree ends with \";\" while 2 \"(\" are still open")},
        ErrorCase{"tree_with_too_many_nodes", with_tree("(((((s1,s2)))),s3,s4);\n"), "",
                  fatal("too many nodes in tree?",
                        "a tree of 4 species has at most 7 nodes: check that the tree names no "
                        "more species than the alignment holds, and its parentheses (one pair "
                        "around each group, none empty)")},
        // A tree of six species read against an alignment of three runs out of nodes before it
        // meets a name the alignment does not hold.
        ErrorCase{"tree_with_more_species_than_the_alignment",
                  with_tree("((((s1,s2),s3),x4),(x5,x6));\n"), "",
                  fatal("too many nodes in tree?",
                        "a tree of 4 species has at most 7 nodes: check that the tree names no "
                        "more species than the alignment holds, and its parentheses (one pair "
                        "around each group, none empty)")},
        ErrorCase{"codon_genes_need_G", with_ctl("", "4 12 C\n"), "",
                  fatal("option C?",
                        "C (codon positions as three genes) comes with G, as in \"4 12 GC\"")}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- Oversized input: no crash, and a cut or a clear refusal.

struct OversizedCase {
  // Serves as the test's name, under the same limits as the label of ErrorCase.
  const char* label;
  Files files;
  std::string args;
  // May stand anywhere in the output, because an input that is cut to size lets the run go on and
  // print more after it.
  std::string stdout_has;  // appears on standard output
  // Shows what was kept of an oversized line, which the standard output alone does not tell.
  std::string report_has;  // appears in o.txt (empty: not checked)
};
// A separate overload is needed because the two case types are unrelated; it keeps megabytes of
// input out of the test listing.
void PrintTo(const OversizedCase& c, std::ostream* os) {
  *os << c.label;
}

// Kept apart from UserErrors because the outcome is looser here: the run may succeed or be
// refused, and the expected text need not come last.
class OversizedInput : public ::testing::TestWithParam<OversizedCase> {};

// Accepts two endings, since what matters is how the oversized part is handled. None of these
// cases writes t.trees, so a run that has read its data may still stop with an error later on.
TEST_P(OversizedInput, EndsCleanlyWithoutCrash) {
  TempDir dir;
  const RunResult r = run_in(dir, GetParam().files, GetParam().args);
  // 255 is the program's own failure status; anything from 128 up to 254 is a signal or a
  // sanitizer report.
  EXPECT_TRUE(r.status == 0 || r.status == 255) << r.status << r.err;
  // The reports of the address, memory and thread sanitizers carry this word in their title, so a
  // build with one of them fails here even if the exit status looks ordinary.
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
  // The undefined-behaviour sanitizer words its findings this way and by default lets the program
  // continue, so the exit status would not reveal them.
  EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
  // The tail of 400 characters is only for the failure message; the search covers the whole
  // output.
  EXPECT_NE(r.out.find(GetParam().stdout_has), std::string::npos)
      << r.out.substr(r.out.size() > 400 ? r.out.size() - 400 : 0);
  // The guard spares cases that are refused early from needing a report to read.
  if (!GetParam().report_has.empty()) {
    EXPECT_NE(read_file(dir.file("o.txt")).find(GetParam().report_has), std::string::npos);
  }
}

// Makes a text whose characters show their own position, so that a cut in the wrong place is
// visible: digits(12) is "012345678901", and the first 30 characters of digits(200) equal
// digits(30).
std::string digits(size_t n) {
  std::string s;
  // The sum has the type of i, so it is converted back to a character explicitly; i % 10 keeps it
  // between '0' and '9'.
  for (size_t i = 0; i < n; i++) s.push_back(static_cast<char>('0' + i % 10));
  return s;
}

// Shown once the data set is read and its areas sized, whatever the analysis then does.
const std::string kReadThrough = "bytes for space\n";

// Each case makes one item oversized. In the header of a billion sites, s1 gives 12 sites, the "s"
// of the next name is the 13th, its digit is skipped, and the 12 letters of s2 bring the count to
// 25, so the file ends at site 26. The line of 5 MB holds 5 << 20 = 5242880 extra letters, yet the
// report must show the first 12 sites only, printed in groups of ten.
INSTANTIATE_TEST_SUITE_P(
    Runs, OversizedInput,
    ::testing::Values(
        // Read up to 254 characters: the option is taken, the rest of the line dropped.
        OversizedCase{
            "control_line_of_400_characters",
            {{"tavlik.ctl", "seqfile = s.nuc\noutfile = o.txt   *" + std::string(400, 'z') + "\n"},
             {"s.nuc", kClean}},
            "",
            kReadThrough,
            "TAVLIK           s.nuc     JC69 "},
        OversizedCase{"control_line_of_5_MB",
                      {{"tavlik.ctl", kBaseCtl + "noisy = 1 *" + std::string(5 << 20, 'z') + "\n"},
                       {"s.nuc", kClean}},
                      "",
                      kReadThrough,
                      ""},
        // A name is cut at 30 characters; the digits after it are not sites.
        OversizedCase{"sequence_name_of_200_characters",
                      with_ctl("", "4 12\n" + digits(200) + " ACGTACGTACGT\ns2  ACGTACGTACGA\n" +
                                       "s3  ACGTTCGTACGT\ns4  ACCTACGTACGT\n"),
                      "", kReadThrough, "\n" + digits(30) + "  ACGTACGTAC GT\n"},
        // The sites are taken from the first part of the line, the rest of it is dropped.
        OversizedCase{"sequence_line_of_5_MB",
                      with_ctl("", "4 12\ns1  ACGTACGTACGT" + std::string(5 << 20, 'A') +
                                       "\ns2  ACGTACGTACGA\ns3  ACGTTCGTACGT\ns4  ACCTACGTACGT\n"),
                      "", kReadThrough, "\ns1" + std::string(20, ' ') + "ACGTACGTAC GT\n"},
        OversizedCase{"file_name_of_300_characters",
                      with_ctl("seqfile = " + std::string(300, 'q') + "\n"), "",
                      fatal("file name of seqfile longer than 95 characters"), ""},
        OversizedCase{"control_file_name_of_300_characters",
                      {},
                      std::string(300, 'c'),
                      fatal("control file name longer than 95 characters"),
                      ""},
        // The sites are stored as read (the "s" of the next name is a site): a short file ends with
        // the reader's message.
        OversizedCase{"header_of_a_billion_sites",
                      with_ctl("", "4 1000000000\ns1  ACGTACGTACGT\ns2  ACGTACGTACGA\n"), "",
                      "\nEOF at site 26, seq 1\n", ""}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- A clean alignment runs through to the analysis.

const std::string kSmall =
    "5 16\n"
    "alpha  ACGTACGTACGTAAAA\n"
    "beta   ACGTACGTACCTAAAA\n"
    "gamma  ACGAACGTACGTAAAA\n"
    "delta  TCGTACGTACGTAAAA\n"
    "eps    ACGTACGTACGTAAAC\n";

// -ls ln ls + sum over distinct columns of w ln w (w > 1), counted here column by column.
double unconstrained_lnL_of(const std::vector<std::string>& rows) {
  // Whole columns serve as keys, so two sites count as the same pattern only if every sequence
  // agrees. For the rows of kSmall the counts are 5, 3, 2 and 2 for the constant columns and 1 for
  // each of the four variable ones, 16 sites in all.
  std::map<std::string, int> count;
  // Expects at least one row and no row shorter than the first, as neither is checked.
  const size_t ls = rows[0].size();
  for (size_t h = 0; h < ls; h++) {
    std::string col;
    for (const auto& r : rows) col.push_back(r[h]);
    count[col]++;
  }
  // The length is converted before the minus sign is applied, since negating the unsigned value
  // would wrap around. With 16 sites this starts at -16 ln 16, about -44.3614.
  double L = -static_cast<double>(ls) * std::log(static_cast<double>(ls));
  // A column seen once would add 1 x ln 1 = 0, so skipping it changes nothing. For kSmall the sum
  // adds 5 ln 5 + 3 ln 3 + 2 ln 2 + 2 ln 2, about 14.1156, and the result is about -30.2458.
  for (const auto& [col, w] : count)
    if (w > 1) L += w * std::log(static_cast<double>(w));
  return L;
}

// Runs the same data with and without the listing of the alignment and checks the parts of the
// report, the working areas and the side files. The expected likelihood bound comes from
// unconstrained_lnL_of() and not from a stored number.
TEST(CleanRun, ReportHoldsEverythingBeforeTheAnalysis) {
  // These are the sequences of kSmall without their names. The two must be changed together,
  // because the expected value is computed from this copy while the program reads the other.
  const std::vector<std::string> rows = {"ACGTACGTACGTAAAA", "ACGTACGTACCTAAAA", "ACGAACGTACGTAAAA",
                                         "TCGTACGTACGTAAAA", "ACGTACGTACGTAAAC"};
  // Pairs the option with its effect on the report: with verbose = 1 the listing comes first, so
  // the header cannot be at the start.
  struct Case {
    int verbose;
    bool report_starts_with_header;
  };
  for (const Case c : {Case{1, false}, Case{0, true}}) {
    TempDir dir;
    // With runmode = 2 the run succeeds although the t.trees named in the control file is never
    // written. The choice of model = 4 is what puts HKY85 in the header looked for below.
    write_file(dir.file("tavlik.ctl"), kBaseCtl + "runmode = 2\nmodel = 4\nkappa = 2\nverbose = " +
                                           std::to_string(c.verbose) + "\n");
    write_file(dir.file("s.nuc"), kSmall);
    const RunResult r = run_tavlik(dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    // Working areas: 10 pairs; clean data need no lkl0; 4 internal nodes x npatt x 4 doubles.
    const std::string report = read_file(dir.file("o.txt"));
    // Five sequences make 5 x 4 / 2 = 10 pairs, so the 120 bytes come to 12 for each pair.
    // Changing the number of sequences in kSmall changes this figure.
    EXPECT_NE(r.out.find("\n      120 bytes for distance \n        0 bytes for lkl0\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("        0 bytes for fhK\n   800000 bytes for space\n"),
              std::string::npos);

    const std::string header = "TAVLIK           s.nuc    HKY85 ";
    const size_t at = report.find(header);
    // Stops the test at once when the header is missing, because the position is used in the
    // comparisons that follow.
    ASSERT_NE(at, std::string::npos) << report;
    EXPECT_EQ(at == 0, c.report_starts_with_header);
    // The name is padded to 22 columns, 5 letters and 17 blanks, and the 16 sites are split after
    // the tenth.
    const size_t listing = report.find("\nalpha" + std::string(17, ' ') + "ACGTACGTAC GTAAAA\n");
    if (c.verbose) {
      // Also fails when the listing is absent: the search then returns the largest possible
      // position, which cannot be less than that of the header.
      EXPECT_LT(listing, at) << "the reader lists the alignment before the header";
    } else {
      EXPECT_EQ(listing, std::string::npos);
    }
    EXPECT_NE(report.find("\n# site patterns = "), std::string::npos);
    EXPECT_NE(report.find("\nAverage" + std::string(23, ' ')), std::string::npos);
    EXPECT_NE(report.find("\n# constant sites: "), std::string::npos);
    // The bound is compared as text with six decimals, so both the value and its layout in the
    // report must agree.
    const std::string lmax =
        format_text("\nln Lmax (unconstrained) =  %.6f\n", unconstrained_lnL_of(rows));
    EXPECT_NE(report.find(lmax), std::string::npos) << lmax << report;
    EXPECT_NE(report.find("Distances:"), std::string::npos);
    // Only the presence of the side files is checked here; their content is not read.
    for (const char* side : {"rub", "rst", "rst1", "pvalues.out", "2base.t"})
      EXPECT_TRUE(testing::file_exists(dir.file(side))) << side;
    // Then the analysis: star decomposition.
    EXPECT_LT(report.find("Distances:"), report.find("\n\nstage 0: "));
    // Shows that the search ran to its end and did not merely start.
    EXPECT_NE(report.find("\n\nbest tree: "), std::string::npos);
  }
}

// A mistyped or unreadable sequence file stops the run before anything is opened for writing:
// the last run's report and side files keep what they held.
TEST(RunErrors, AnUnreadableSequenceFileLeavesTheLastRunsFilesAsTheyWere) {
  // Covers both ways for the name to be unusable: nothing there at all, and a folder in its place.
  // The first line of the message is the same for the two.
  for (const bool folder : {false, true}) {
    TempDir dir;
    write_file(dir.file("tavlik.ctl"), kBaseCtl);
    if (folder) std::filesystem::create_directory(dir.file("s.nuc"));
    // Lists the report and the side files that must survive the failed run.
    const std::vector<std::string> kept = {"o.txt", "rub", "rst", "rst1", "pvalues.out"};
    // Each file gets a text holding its own name, so a file that was emptied, rewritten or swapped
    // with another is noticed.
    for (const std::string& name : kept) write_file(dir.file(name), "last run's " + name + "\n");
    const RunResult r = run_tavlik(dir.path());
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find("\n\nSequence file s.nuc not found!\n"), std::string::npos) << r.out;
    // Read after the run and compared in full, so even an added line fails the test.
    for (const std::string& name : kept)
      EXPECT_EQ(read_file(dir.file(name)), "last run's " + name + "\n") << name;
  }
}

// Two data sets in one file: each is processed and marked with its number everywhere. (The
// re-read control file and the options carried over are covered in-process, with a stand-in
// analysis.)
TEST(CleanRun, TwoDataSetsAreMarked) {
  // Joins alignments of different shape, 5 by 16 and 4 by 12, so sizes carried over from the first
  // data set would not fit the second.
  TempDir dir;
  write_file(dir.file("tavlik.ctl"), kBaseCtl + "runmode = 2\nndata = 2\nmodel = 0\nkappa = 3\n");
  // The first text ends in a newline, which puts the header "4 12" of the second data set on a
  // line of its own.
  write_file(dir.file("s.nuc"), kSmall + kClean);
  const RunResult r = run_tavlik(dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_LT(r.out.find("\nData set 1\n"), r.out.find("\nData set 2\n"));
  // Needed beside the order check above: a missing second mark gives the largest position, and
  // that comparison alone would still pass.
  EXPECT_NE(r.out.find("\nData set 2\n"), std::string::npos);
  const std::string report = read_file(dir.file("o.txt"));
  // A backward search limited to position 0 tests for a prefix, so the mark must be the very first
  // thing in the report.
  EXPECT_EQ(report.rfind("\n\nData set 1\n", 0), 0u);
  EXPECT_NE(report.find("\n\nData set 2\n"), std::string::npos);
  // "rst": the data set's number, the search, its index (0 for five sequences) and a newline.
  const std::string rst = read_file(dir.file("rst"));
  // The record must open the file, which rules out any text written ahead of the first data set.
  EXPECT_EQ(rst.rfind("\t1\n\nstage 0: ", 0), 0u) << rst;
  // Matches the end of the first record and the start of the second in one piece, so nothing may
  // stand between them and the number 2 has to begin its own line.
  const size_t second = rst.find(" 0\n\t2\n\nstage 0: ");
  EXPECT_NE(second, std::string::npos) << rst;
  // The last record must be closed by its newline as well, just as the first one is.
  EXPECT_TRUE(rst.ends_with("\n")) << rst;
}

}  // namespace
}  // namespace tavlik
