/*
 * Each test writes option text to a control file in a scratch directory, runs the reader on it and
 * compares what is left: the option record, flattened to one string, the console text and the way
 * the run ended. Three tables drive this for texts that are accepted, texts whose values get
 * repaired, and texts that end the run. Single tests then cover echoing, the pause for input, the
 * initial values file and repeated reads. The last part takes options that came through the reader
 * and checks them against hand-set data sizes, because those checks are a second step that works
 * on the record the reader left.
 */
#include "driver/control_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "driver/driver_test_util.h"

namespace tavlik {
namespace {

using testing::catch_exit;
using testing::ConsoleContext;
using testing::Ending;
using testing::WorkDir;
using testing::write_file;

// Every option field in one line, so that a case compares the whole record at once.
std::string summary(const RunOptions& c) {
  // Both the actual and the expected record go through this one format, so a mismatch shows up as
  // two readable lines. Reals are compared to ten significant digits, not bit for bit. alpha_count
  // is not part of the string, so the tests that care about it compare it separately.
  return format_text(
      "seq '%s' out '%s' tree '%s' noisy %d cleandata %d verbose %d runmode %d method %d "
      "clock %d fix_rgene %d Mgene %d nhomo %d getSE %d RateAncestor %d model %d fix_kappa %d "
      "kappa %.10g fix_alpha %d alpha %.10g Malpha %d ncatG %d fix_rho %d rho %.10g nparK %d "
      "ndata %d Small_Diff %.10g icode %d coding %d nthreads %d",
      c.seqfile.c_str(), c.outfile.c_str(), c.treefile.c_str(), c.noisy, c.cleandata, c.verbose,
      c.runmode, c.method, c.clock, c.fix_rgene, c.Mgene, c.nhomo, c.getSE, c.RateAncestor, c.model,
      c.fix_kappa, c.kappa, c.fix_alpha, c.alpha, c.Malpha, c.ncatG, c.fix_rho, c.rho, c.nparK,
      c.ndata, c.Small_Diff, c.icode, c.coding, c.nthreads);
}

// The default record after the repairs every default run gets (JC69 fixes kappa at 1).
RunOptions repaired_defaults() {
  // A default record has model 0, fix_kappa 0 and kappa 5. A case that switches to a model with a
  // free kappa therefore has to set fix_kappa back to 0 and name its kappa, as crlf_lines does
  // with 0 and 5.
  RunOptions c;
  c.fix_kappa = 1;
  c.kappa = 1;
  return c;
}

// What one run of the reader leaves behind besides the options: how it ended, the console text and
// the input it did not consume.
struct Read {
  Ending ending;
  std::string console;
  std::string unread;
};

// Runs the reader on the given text with captured console and scripted input. The option record
// goes in from ctx_in and comes back to it, so a second call with the same context continues from
// the values of the first. The reader gets the bare name c.ctl, so the scratch directory has to be
// the current one.
Read read_control(WorkDir& dir, RunContext& ctx_in, const std::string& text,
                  const std::string& input = "") {
  write_file(dir.file("c.ctl"), text);
  ConsoleContext cc(input);
  // The reader works on a fresh context, so only the state copied here reaches it: the options and
  // the number of frequency sets. A test that needs another field seen by the reader must have it
  // copied here too.
  cc.ctx.com = ctx_in.com;
  cc.ctx.lk.layout.nfreq_sets = ctx_in.lk.layout.nfreq_sets;
  Read r;
  // An exit inside the reader becomes a value, so the lines below run after a failure as well and
  // the caller gets the options as far as they were set.
  r.ending = catch_exit([&] { ReadControlFile(cc.ctx, "c.ctl"); });
  r.console = cc.console();
  r.unread = cc.unread_input();
  ctx_in.com = cc.ctx.com;
  // The file handle is moved, not copied, and replaces the caller's handle even when it is empty.
  // After a read that opened no file the caller's handle is therefore empty, whatever an earlier
  // read had left there.
  ctx_in.files.in_values = std::move(cc.ctx.files.in_values);
  return r;
}

// ---- Lines that set options: keyword matching, comments, values, file names, repeats.

struct SetCase {
  // Also serves as the test's name in GoogleTest, so it must be unique within its table and hold
  // only letters, digits and underscores.
  const char* label;
  std::string ctl;
  std::function<void(RunOptions&)> expect;  // from repaired_defaults()
};
// GoogleTest finds this by argument lookup and shows the label in its reports; without it the
// parameter would be dumped as raw bytes.
void PrintTo(const SetCase& c, std::ostream* os) {
  *os << c.label;
}

class ControlFileSets : public ::testing::TestWithParam<SetCase> {};

// Expectations start from the record after the JC69 repair, since a text without a model line
// leaves model 0. A case then states only what its own lines change.
TEST_P(ControlFileSets, LeavesTheExpectedRecord) {
  WorkDir dir;
  RunContext ctx;
  const Read r = read_control(dir, ctx, GetParam().ctl);
  ASSERT_FALSE(r.ending.exited) << r.ending.message << r.console;
  RunOptions want = repaired_defaults();
  GetParam().expect(want);
  EXPECT_EQ(summary(ctx.com), summary(want));
  // The exact match also proves that no warning and no echo was printed. Cases that set noisy to 3
  // do so on their last option line, because lines read after it would be echoed and break this
  // comparison.
  EXPECT_EQ(r.console, "\n\nReading options from c.ctl..\n");
}

// The longest file name accepted; the failure table shows that 96 characters end the run.
const std::string k95(95, 'n');

// The last case sits exactly on the line limit: 245 blanks plus the nine characters of "noisy = 3"
// make 254, so the option is still read whole. One blank more would cut off its value.
INSTANTIATE_TEST_SUITE_P(
    Lines, ControlFileSets,
    ::testing::Values(
        SetCase{"empty", "", [](RunOptions&) {}},
        SetCase{"integer", "noisy = 2\n", [](RunOptions& c) { c.noisy = 2; }},
        SetCase{"thread_count", "nthreads = 3\n", [](RunOptions& c) { c.nthreads = 3; }},
        SetCase{"long_keyword_by_8_chars", "RateAncestorX = 1\n",
                [](RunOptions& c) { c.RateAncestor = 1; }},
        SetCase{"8_char_prefix_alone", "fix_rgen = 1\ncleandat = 1\nSmall_Di = 1e-4\n",
                [](RunOptions& c) {
                  // All three keywords here are exactly eight characters long, which is enough to
                  // match a longer option name. Seven are not, as RateAnc in the failure table
                  // shows, and a name shorter than eight must match in full, so noisyX is refused.
                  c.fix_rgene = 1;
                  c.cleandata = 1;
                  c.Small_Diff = 1e-4;
                }},
        SetCase{"truncation_toward_zero", "verbose = 2.9\nrunmode = -1.7\nncatG = 5.99\n",
                [](RunOptions& c) {
                  // Fractions are cut, not rounded or floored: 2.9 gives 2, 5.99 gives 5, and -1.7
                  // gives -1 where a floor would give -2.
                  c.verbose = 2;
                  c.runmode = -1;
                  c.ncatG = 5;
                }},
        SetCase{"reals_kept", "model = 4\nkappa = 2.75\nSmall_Diff = 3e-7\n",
                [](RunOptions& c) {
                  c.model = 4;
                  // Model 4 has a kappa of its own, so the fixed value in the starting expectation
                  // has to be undone.
                  c.fix_kappa = 0;
                  c.kappa = 2.75;
                  c.Small_Diff = 3e-7;
                }},
        SetCase{"value_not_a_number_is_1", "getSE = yes\nRateAncestor =\n",
                [](RunOptions& c) {
                  // A word that is no number and an empty value both count as 1. A mistyped value
                  // can thus switch an option on without any message.
                  c.getSE = 1;
                  c.RateAncestor = 1;
                }},
        SetCase{"number_prefix_read", "ndata = 3abc\n", [](RunOptions& c) { c.ndata = 3; }},
        SetCase{"comment_lines", "* noisy = 3\n  *getSE = 1\n---- = ----\n\n   \n",
                [](RunOptions&) {}},
        SetCase{"trailing_comment", "getSE = 1* x = 9\nnoisy = 3 * comment\n",
                [](RunOptions& c) {
                  // The star ends the text even when it touches the value: "1* x = 9" is read as
                  // 1, and the second equal sign is never seen.
                  c.noisy = 3;
                  c.getSE = 1;
                }},
        SetCase{"last_occurrence_wins", "getSE = 1\ngetSE = 4\ngetSE = 2\n",
                [](RunOptions& c) { c.getSE = 2; }},
        SetCase{"file_names_first_word_after_equal",
                "seqfile = a.nuc extra words\noutfile =b.out\n treefile\t=\t t.trees *c\n",
                [](RunOptions& c) {
                  // The equal sign needs white space before it but not after it, as "=b.out"
                  // shows, and tabs count as white space. Only the first word after it is taken,
                  // so a file name cannot contain blanks.
                  c.seqfile = "a.nuc";
                  c.outfile = "b.out";
                  c.treefile = "t.trees";
                }},
        SetCase{"file_name_of_95_characters", "seqfile = " + k95 + "\n",
                [](RunOptions& c) { c.seqfile = k95; }},
        SetCase{"icode_sets_coding", "icode = 0\n",
                [](RunOptions& c) {
                  // Coding is switched on by the icode line being there, not by a nonzero value:
                  // icode = 0 is enough.
                  c.icode = 0;
                  c.coding = 1;
                }},
        SetCase{"crlf_lines", "noisy = 2\r\nmodel = 1\r\n",
                [](RunOptions& c) {
                  // The carriage return must not end up in the value or make the line unreadable.
                  // The kappa of 5 is the default start value, which stays because model 1 does
                  // not fix it.
                  c.noisy = 2;
                  c.model = 1;
                  c.fix_kappa = 0;
                  c.kappa = 5;
                }},
        // A line is read up to 254 characters: what follows is dropped, never read as a line.
        SetCase{"rest_of_long_line_dropped", "noisy = 2 " + std::string(400, 'x') + "\nmodel = 4\n",
                [](RunOptions& c) {
                  // The first line has 410 characters. Its value 2 is complete well before the
                  // cut, so the line is accepted, and the remaining 156 characters are skipped up
                  // to the line end. If they were taken as a line of their own, the run would stop
                  // for lack of an equal sign.
                  c.noisy = 2;
                  c.model = 4;
                  c.fix_kappa = 0;
                  c.kappa = 5;
                }},
        SetCase{"comment_beyond_254_characters_unread",
                "noisy = 2\n" + std::string(254, ' ') + "*noisy = 3\n",
                [](RunOptions& c) { c.noisy = 2; }},
        SetCase{"option_within_254_characters", std::string(245, ' ') + "noisy = 3\n",
                [](RunOptions& c) { c.noisy = 3; }}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- Checks and repairs among the options.

struct RepairCase {
  const char* label;
  std::string ctl;
  std::function<void(RunOptions&)> expect;  // from the default record
  std::string console;                      // shown after the "Reading options" line
};
void PrintTo(const RepairCase& c, std::ostream* os) {
  *os << c.label;
}

class ControlFileRepairs : public ::testing::TestWithParam<RepairCase> {};

// Here the comparison starts from the untouched default record, so a case under model 0 or 2 has
// to spell out that kappa is fixed at 1. This keeps the repair itself visible in the table.
TEST_P(ControlFileRepairs, RepairsAndTells) {
  WorkDir dir;
  RunContext ctx;
  const Read r = read_control(dir, ctx, GetParam().ctl);
  ASSERT_FALSE(r.ending.exited) << r.ending.message << r.console;
  RunOptions want;
  GetParam().expect(want);
  EXPECT_EQ(summary(ctx.com), summary(want));
  // Warnings are matched to the character. Some end without a newline and some begin with a bell,
  // so the expected strings carry these as they are.
  EXPECT_EQ(r.console, "\n\nReading options from c.ctl..\n" + GetParam().console);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, ControlFileRepairs,
    ::testing::Values(
        RepairCase{"nparK_sets_gamma_and_rho",
                   "model = 4\nnparK = 2\nfix_alpha = 0\nalpha = 0\nfix_rho = 0\nrho = 0.3\n",
                   [](RunOptions& c) {
                     // With nparK set, alpha and rho are replaced before they are checked. The
                     // same fix_alpha = 0 with alpha = 0 ends the run when nparK is 0; here alpha
                     // becomes a fixed 0.5, and the free rho of 0.3 a fixed 0.
                     c.model = 4;
                     c.nparK = 2;
                     c.fix_alpha = 1;
                     c.alpha = 0.5;
                     c.fix_rho = 1;
                     c.rho = 0;
                   },
                   ""},
        RepairCase{"nparK_4_rho_04_keeps_alpha", "model = 4\nnparK = 4\nalpha = 1.5\n",
                   [](RunOptions& c) {
                     // A positive alpha is kept, so the 0.5 of the case above only stands in for
                     // 0. With nparK at 4, rho is set to 0.4 rather than 0.
                     c.model = 4;
                     c.nparK = 4;
                     c.alpha = 1.5;
                     c.rho = 0.4;
                   },
                   ""},
        // UNREST has no kappa to fix: its rates are estimated, as for TN93 and REV.
        RepairCase{"UNREST_estimates_its_rates", "model = 7\nfix_kappa = 1\n",
                   [](RunOptions& c) {
                     c.model = 7;
                     c.fix_kappa = 0;
                   },
                   ""},
        // Values at the ends of the ranges are taken.
        RepairCase{"range_ends_accepted",
                   "model = 4\nkappa = 1e6\nalpha = 1e6\nrho = -1\nSmall_Diff = 0.01\n",
                   [](RunOptions& c) {
                     // The limits themselves belong to the ranges. The failure table has values
                     // past them, such as kappa 2e6, alpha 1e7, rho 1.5 and Small_Diff 0.5.
                     c.model = 4;
                     c.kappa = 1e6;
                     c.alpha = 1e6;
                     c.rho = -1;
                     c.Small_Diff = 0.01;
                   },
                   ""},
        RepairCase{"F84_start_kappa_may_be_negative", "model = 3\nkappa = -3\n",
                   [](RunOptions& c) {
                     // The sign check on kappa depends on the model: -3 is taken for model 3,
                     // while -1 under model 1 ends the run. The limit on its size still holds for
                     // model 3.
                     c.model = 3;
                     c.kappa = -3;
                   },
                   ""},
        RepairCase{"init_rho_reset", "model = 4\nalpha = 0.5\nfix_rho = 0\nrho = 0\n",
                   [](RunOptions& c) {
                     // A rho that is to be estimated may not start at 0, so it is moved to 0.001.
                     // This needs a positive alpha: with alpha 0 a free rho is refused before any
                     // such repair.
                     c.model = 4;
                     c.alpha = 0.5;
                     c.fix_rho = 0;
                     c.rho = 0.001;
                   },
                   "init rho reset\n"},
        RepairCase{"method_reset_by_clock", "model = 4\nmethod = 1\nclock = 1\n",
                   [](RunOptions& c) {
                     // The expectation does not mention method, so it must be back at its default
                     // although the text asked for 1. The next but one case has neither a clock
                     // nor model 7 and keeps it.
                     c.model = 4;
                     c.clock = 1;
                   },
                   "\aiteration method reset"},
        RepairCase{"method_reset_for_unrest", "model = 7\nmethod = 1\n",
                   [](RunOptions& c) { c.model = 7; }, "\aiteration method reset"},
        RepairCase{"method_kept_without_clock_or_rho", "model = 4\nmethod = 1\n",
                   [](RunOptions& c) {
                     c.model = 4;
                     c.method = 1;
                   },
                   ""},
        RepairCase{"nhomo_1_warned_and_cleared_under_JC69", "nhomo = 1\n",
                   [](RunOptions& c) {
                     // Under model 0 nhomo = 1 is both warned about and cleared; under model 5
                     // below, the same warning is printed but the value stays. The message alone
                     // does not tell whether the option still applies.
                     c.fix_kappa = 1;
                     c.kappa = 1;
                   },
                   "nhomo: probably wrong."},
        RepairCase{"nhomo_1_warned_kept_under_TN93", "model = 5\nnhomo = 1\nfix_kappa = 1\n",
                   [](RunOptions& c) {
                     // fix_kappa is back at 0 although the text sets it to 1, because model 5
                     // estimates its rates.
                     c.model = 5;
                     c.nhomo = 1;
                   },
                   "nhomo: probably wrong."},
        RepairCase{"nhomo_1_quiet_under_HKY85", "model = 4\nnhomo = 1\n",
                   [](RunOptions& c) {
                     c.model = 4;
                     c.nhomo = 1;
                   },
                   ""},
        RepairCase{"nhomo_2_kept_under_K80", "model = 1\nnhomo = 2\n",
                   [](RunOptions& c) {
                     c.model = 1;
                     c.nhomo = 2;
                   },
                   ""},
        RepairCase{"nhomo_3_with_F84_runmode_0", "model = 3\nnhomo = 3\nkappa = -2\n",
                   [](RunOptions& c) {
                     c.model = 3;
                     c.nhomo = 3;
                     c.kappa = -2;
                   },
                   ""},
        RepairCase{"JC69_fixes_kappa_at_1", "model = 0\nkappa = 3\nfix_kappa = 0\n",
                   [](RunOptions& c) {
                     // The repair wins over an explicit request: kappa = 3 with fix_kappa = 0
                     // still ends as a fixed 1, and nothing is printed about it.
                     c.fix_kappa = 1;
                     c.kappa = 1;
                   },
                   ""},
        RepairCase{"F81_fixes_kappa_at_1", "model = 2\nkappa = 3\n",
                   [](RunOptions& c) {
                     c.model = 2;
                     c.fix_kappa = 1;
                     c.kappa = 1;
                   },
                   ""},
        RepairCase{"TN93_and_REV_free_kappa", "model = 6\nfix_kappa = 1\n",
                   [](RunOptions& c) { c.model = 6; }, ""},
        RepairCase{"UNREST_clears_nhomo_1", "model = 7\nnhomo = 1\n",
                   [](RunOptions& c) { c.model = 7; }, "nhomo: probably wrong."},
        RepairCase{"F84_accepts_kappa_0", "model = 3\nkappa = 0\n",
                   [](RunOptions& c) {
                     // Zero passes for model 3 only by way of its own rule. The same line under
                     // model 0 ends the run, as the failure table shows.
                     c.model = 3;
                     c.kappa = 0;
                   },
                   ""}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- Failures: each check's message, in check order.

struct FailCase {
  const char* label;
  // A text that breaks a rule and would also be repaired pins the order of the two steps. With
  // model = 0 and kappa = 0 the run ends at "init kappa..", although the later repair would have
  // set kappa to 1. Moving the repair ahead of the check would make such a text pass.
  std::string ctl;
  // Decides where the message is looked for: in the exit itself for kFatal, on the console for
  // kPrinted.
  ExitKind kind;
  std::string message;  // FatalError text, or what the reader printed itself
};
void PrintTo(const FailCase& c, std::ostream* os) {
  *os << c.label;
}

class ControlFileFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(ControlFileFails, EndsTheRunWithItsMessage) {
  WorkDir dir;
  RunContext ctx;
  const Read r = read_control(dir, ctx, GetParam().ctl);
  ASSERT_TRUE(r.ending.exited);
  EXPECT_EQ(r.ending.status, -1);
  EXPECT_EQ(r.ending.kind, GetParam().kind);
  // The two kinds are not interchangeable. For a fatal exit the console is left unchecked; for a
  // printed one the reader has already written the text itself, so the console has to hold exactly
  // the opening line and that text.
  if (GetParam().kind == ExitKind::kFatal)
    EXPECT_EQ(r.ending.message, GetParam().message);
  else
    EXPECT_EQ(r.console, "\n\nReading options from c.ctl..\n" + GetParam().message);
}

// The long-line cases show what a silent cut would do. "alpha = 0." and 250 fives make 260
// characters, so the exponent e-3 would be lost and alpha read as about 0.556 instead of 0.000556.
// "seqfile =" and 240 blanks make 249, leaving room for 5 of the 20 letters, which would name a
// different file. ncatG = many fails for another reason: a word counts as 1, which is below the
// minimum of 2.
INSTANTIATE_TEST_SUITE_P(
    Checks, ControlFileFails,
    ::testing::Values(
        // An option or value that runs past 254 characters is not read cut short.
        FailCase{"option_beyond_254_characters", "model = 4\n" + std::string(254, ' ') + "noisy = 3\n",
                 ExitKind::kFatal, "line 2 of c.ctl is too long"},
        FailCase{"value_cut_at_254_characters",
                 "alpha = 0." + std::string(250, '5') + "e-3\n", ExitKind::kFatal,
                 "line 1 of c.ctl is too long"},
        FailCase{"file_name_cut_at_254_characters",
                 "seqfile =" + std::string(240, ' ') + std::string(20, 'n') + "\n", ExitKind::kFatal,
                 "line 1 of c.ctl is too long"},
        FailCase{"no_blanks_around_equal", "seqfile=a.txt\n", ExitKind::kPrinted,
                 "\noption seqfile=a.txt in c.ctl\n"},
        FailCase{"keyword_is_case_sensitive", "Noisy = 1\n", ExitKind::kPrinted,
                 "\noption Noisy in c.ctl\n"},
        FailCase{"short_keyword_must_be_equal", "noisyX = 1\n", ExitKind::kPrinted,
                 "\noption noisyX in c.ctl\n"},
        FailCase{"prefix_shorter_than_8", "RateAnc = 1\n", ExitKind::kPrinted,
                 "\noption RateAnc in c.ctl\n"},
        FailCase{"no_equal_sign", "noisy 3\n", ExitKind::kFatal,
                 "err: option file. add space around the equal sign ="},
        FailCase{"fix_rho_with_alpha_0", "fix_rho = 0\n", ExitKind::kFatal,
                 "fix rho to 0 if alpha=0."},
        FailCase{"rho_with_alpha_0", "rho = 0.2\n", ExitKind::kFatal, "fix rho to 0 if alpha=0."},
        FailCase{"nhomo_and_nparK", "model = 4\nnparK = 1\nnhomo = 1\n", ExitKind::kFatal,
                 "nhomo & nparK"},
        FailCase{"kappa_0_checked_before_JC69_repair", "model = 0\nkappa = 0\n", ExitKind::kFatal,
                 "init kappa.."},
        FailCase{"kappa_negative_K80", "model = 1\nkappa = -1\n", ExitKind::kFatal, "init kappa.."},
        FailCase{"alpha_0_estimated", "fix_alpha = 0\nalpha = 0\n", ExitKind::kFatal,
                 "init alpha.."},
        FailCase{"ncatG_below_2", "alpha = 0.5\nncatG = 1\n", ExitKind::kFatal, "ncatG"},
        FailCase{"ncatG_above_40", "alpha = 0.5\nncatG = 41\n", ExitKind::kFatal, "ncatG"},
        FailCase{"ncatG_not_a_number", "alpha = 0.5\nncatG = many\n", ExitKind::kFatal, "ncatG"},
        FailCase{"nhomo_2_with_JC69", "nhomo = 2\n", ExitKind::kFatal, "nhomo"},
        FailCase{"nhomo_2_with_search", "model = 4\nnhomo = 2\nrunmode = 1\n", ExitKind::kFatal,
                 "nhomo incompatible with runmode"},
        FailCase{"nhomo_3_with_K80", "model = 1\nnhomo = 3\n", ExitKind::kFatal, "nhomo"},
        FailCase{"nhomo_3_with_method_1", "model = 4\nnhomo = 3\nmethod = 1\n", ExitKind::kFatal,
                 "nhomo & method."},
        FailCase{"nhomo_4_with_search", "model = 3\nnhomo = 4\nrunmode = 2\n", ExitKind::kFatal,
                 "nhomo incompatible with runmode"},
        FailCase{"clock_with_stepwise_addition", "clock = 1\nrunmode = 3\n", ExitKind::kFatal,
                 "runmode & clock?"},
        FailCase{"clock_with_genes_built_by_stepwise_addition",
                 "clock = 1\nMgene = 1\nrunmode = 2\n", ExitKind::kFatal, "runmode & clock?"},
        FailCase{"stepwise_addition_with_nparK", "model = 4\nrunmode = 3\nnparK = 2\n",
                 ExitKind::kFatal, "runmode etc."},
        FailCase{"file_name_of_96_characters", "outfile = " + std::string(96, 'o') + "\n",
                 ExitKind::kFatal, "file name of outfile longer than 95 characters"},
        FailCase{"model_outside_table", "model = 8\n", ExitKind::kFatal,
                 "model = 8 is not one of 0..7"},
        FailCase{"clock_outside_table", "clock = 4\n", ExitKind::kFatal,
                 "clock = 4 is not one of 0..3"},
        FailCase{"Mgene_outside_table", "Mgene = -1\n", ExitKind::kFatal,
                 "Mgene = -1 is not one of 0..4"},
        FailCase{"integer_beyond_int", "noisy = 1e30\n", ExitKind::kFatal,
                 "value of option noisy out of range"},
        FailCase{"integer_nan", "ndata = nan\n", ExitKind::kFatal,
                 "value of option ndata out of range"},
        FailCase{"real_beyond_double", "kappa = 1e999\n", ExitKind::kFatal,
                 "value of option kappa out of range"},
        // The real options are numbers in their ranges before anything uses them.
        FailCase{"kappa_nan", "model = 4\nkappa = nan\n", ExitKind::kFatal,
                 "kappa = nan is not a number: a finite value is expected"},
        FailCase{"alpha_infinite", "alpha = inf\n", ExitKind::kFatal,
                 "alpha = inf is not a number: a finite value is expected"},
        FailCase{"rho_minus_infinity", "rho = -inf\n", ExitKind::kFatal,
                 "rho = -inf is not a number: a finite value is expected"},
        FailCase{"Small_Diff_nan", "Small_Diff = NaN\n", ExitKind::kFatal,
                 "Small_Diff = NaN is not a number: a finite value is expected"},
        FailCase{"kappa_too_large", "model = 4\nkappa = 2e6\n", ExitKind::kFatal,
                 "kappa = 2e+06 out of range: at most 1e+06 in size accepted"},
        FailCase{"F84_kappa_too_negative", "model = 3\nkappa = -2e6\n", ExitKind::kFatal,
                 "kappa = -2e+06 out of range: at most 1e+06 in size accepted"},
        FailCase{"fixed_alpha_negative", "alpha = -0.5\n", ExitKind::kFatal,
                 "alpha = -0.5 out of range: 0 (one rate for all sites) or a positive value from "
                 "2.22507e-308 up to 1e+06 accepted"},
        FailCase{"alpha_subnormal", "alpha = 1e-320\n", ExitKind::kFatal,
                 "alpha = 9.99989e-321 out of range: 0 (one rate for all sites) or a positive "
                 "value from 2.22507e-308 up to 1e+06 accepted"},
        FailCase{"alpha_too_large", "alpha = 1e7\n", ExitKind::kFatal,
                 "alpha = 1e+07 out of range: 0 (one rate for all sites) or a positive value from "
                 "2.22507e-308 up to 1e+06 accepted"},
        FailCase{"rho_above_1", "alpha = 0.5\nrho = 1.5\n", ExitKind::kFatal,
                 "rho = 1.5 out of range: -1 to 1 accepted"},
        FailCase{"Small_Diff_0", "Small_Diff = 0\n", ExitKind::kFatal,
                 "Small_Diff = 0 out of range: a positive step from 1e-15 up to 0.01 accepted"},
        FailCase{
            "Small_Diff_negative", "Small_Diff = -1e-6\n", ExitKind::kFatal,
            "Small_Diff = -1e-06 out of range: a positive step from 1e-15 up to 0.01 accepted"},
        FailCase{"Small_Diff_below_rounding", "Small_Diff = 1e-30\n", ExitKind::kFatal,
                 "Small_Diff = 1e-30 out of range: a positive step from 1e-15 up to 0.01 accepted"},
        FailCase{"Small_Diff_too_large", "Small_Diff = 0.5\n", ExitKind::kFatal,
                 "Small_Diff = 0.5 out of range: a positive step from 1e-15 up to 0.01 accepted"},
        FailCase{"nparK_negative", "nparK = -1\n", ExitKind::kFatal,
                 "nparK = -1 is not one of 0..4"},
        FailCase{"nparK_above_4", "nparK = 5\n", ExitKind::kFatal, "nparK = 5 is not one of 0..4"},
        // A value with a message of its own gets that message first.
        FailCase{"estimated_alpha_negative_keeps_its_message", "fix_alpha = 0\nalpha = -1\n",
                 ExitKind::kFatal, "init alpha.."},
        FailCase{"rho_without_gamma_keeps_its_message", "rho = 5\n", ExitKind::kFatal,
                 "fix rho to 0 if alpha=0."}),
    [](const auto& info) { return std::string(info.param.label); });

// No control file is written, so opening it is the first thing to fail. The message is matched
// with its own line breaks, unlike those of the option checks.
TEST(ControlFile, MissingFileFails) {
  WorkDir dir;
  ConsoleContext cc;
  const Ending e = catch_exit([&] { ReadControlFile(cc.ctx, "absent.ctl"); });
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.message, "\nctl file open error.\n");
  EXPECT_EQ(e.status, -1);
}

TEST(ControlFile, StepwiseAdditionRefusedWithFrequencySetsLeft) {
  WorkDir dir;
  RunContext ctx;
  // Frequency sets left in the context count against stepwise addition even though this text sets
  // no nparK. The message is the same as for nparK with runmode 3.
  ctx.lk.layout.nfreq_sets = 1;
  EXPECT_EQ(read_control(dir, ctx, "model = 4\nrunmode = 3\n").ending.message, "runmode etc.");
  // A new context is needed for the counter-check, as the first still holds its frequency set. The
  // same text then passes, so the refusal above comes from that count alone.
  RunContext fresh;
  EXPECT_FALSE(read_control(dir, fresh, "model = 4\nrunmode = 3\n").ending.exited);
}

TEST(ControlFile, EchoesLinesOnceNoisyIsAbove2) {
  WorkDir dir;
  RunContext ctx;
  // RateAncestorX matches by its first eight characters, so the echo can show both names: the
  // option's own and the word as written in the file.
  const Read r = read_control(dir, ctx, "noisy = 3\nmodel = 4\nRateAncestorX = 1.5\n");
  ASSERT_FALSE(r.ending.exited);
  // The noisy line itself is read while noisy is still 0: not echoed.
  const std::string model_line =
      "\n 15" + std::string(11, ' ') + "model | model" + std::string(15, ' ') + "   4.00";
  // The value is echoed as the real number read, 1.50, although the integer option keeps only 1.
  // The columns line up with the model line: 16 characters up to the end of the option name, 20
  // for the word from the file and 7 for the number.
  const std::string ancestor_line =
      "\n 14    RateAncestor | RateAncestorX" + std::string(7, ' ') + "   1.50";
  // An echoed line begins with its newline and has none at the end, so the console text stops
  // right after 1.50.
  EXPECT_EQ(r.console,
            "\n\nReading options from c.ctl.." + std::string("\n") + model_line + ancestor_line);
}

TEST(ControlFile, PauseOfNparK3ReadsOneCharacter) {
  WorkDir dir;
  RunContext ctx;
  const Read r = read_control(dir, ctx, "model = 4\nnparK = 3\n", "xy");
  ASSERT_FALSE(r.ending.exited);
  EXPECT_EQ(r.console,
            "\n\nReading options from c.ctl..\n"
            "\n\nnparK==3, double stochastic, may not work.  Use nparK=4?\n");
  // Exactly one character is taken: of "xy" the x is consumed by the pause and the y is still
  // there for whatever reads next.
  EXPECT_EQ(r.unread, "y");
  // At end of input the run goes on.
  EXPECT_FALSE(read_control(dir, ctx, "model = 4\nnparK = 3\n", "").ending.exited);
}

TEST(ControlFile, OpensInitialValuesFileUnlessRunmodeMinus2) {
  WorkDir dir;
  RunContext ctx;
  read_control(dir, ctx, "");
  EXPECT_FALSE(ctx.files.in_values) << "no in.tavlik: the handle stays empty";
  // From here on the file exists, so the two reads below differ only in runmode.
  write_file(dir.file(kInitialValuesFile), "0.1 0.2\n");
  read_control(dir, ctx, "runmode = -2\n");
  EXPECT_FALSE(ctx.files.in_values);
  // The 0 has to be written out: the context still carries -2 from the read before, and an empty
  // text would leave it there.
  read_control(dir, ctx, "runmode = 0\n");
  // Asserted rather than expected, because the handle is used on the next lines and an empty one
  // would crash the test.
  ASSERT_TRUE(ctx.files.in_values);
  double v = 0;
  // Getting the first number of the file shows that the reader only opened it and left it at its
  // start.
  ASSERT_EQ(std::fscanf(ctx.files.in_values.get(), "%lf", &v), 1);
  EXPECT_EQ(v, 0.1);
}

// A second read starts from the values the first left, repairs included.
TEST(ControlFile, SecondReadStartsFromRepairedValues) {
  WorkDir dir;
  RunContext ctx;
  ASSERT_FALSE(
      read_control(dir, ctx, "model = 0\nkappa = 3\nfix_kappa = 0\nndata = 2\n").ending.exited);
  EXPECT_EQ(ctx.com.fix_kappa, 1);
  EXPECT_EQ(ctx.com.kappa, 1);
  // This text names neither kappa nor fix_kappa. From a default record model 4 would have kappa 5
  // and fix_kappa 0; here both stay at the 1 that the JC69 repair of the first read put there.
  // Nothing resets options between reads.
  ASSERT_FALSE(read_control(dir, ctx, "model = 4\nndata = 2\n").ending.exited);
  EXPECT_EQ(ctx.com.model, 4);
  EXPECT_EQ(ctx.com.fix_kappa, 1);
  EXPECT_EQ(ctx.com.kappa, 1);
}

// ---- Checks made once the alignment is read.

struct DataCase {
  const char* label;
  std::string ctl;
  int ls;
  int ngene;
  std::string message;  // empty: accepted
  int alpha_count;      // when accepted
  int Mgene;            // when accepted
};
void PrintTo(const DataCase& c, std::ostream* os) {
  *os << c.label;
}

class OptionsWithData : public ::testing::TestWithParam<DataCase> {};

// The options come from a real read, so they have been through the reader's checks and repairs
// first; only ls and ngene of the data are set by hand.
TEST_P(OptionsWithData, ChecksAgainstTheAlignment) {
  WorkDir dir;
  RunContext ctx;
  const Read r = read_control(dir, ctx, GetParam().ctl);
  ASSERT_FALSE(r.ending.exited) << r.ending.message;
  SequenceData data;
  data.ls = GetParam().ls;
  data.ngene = GetParam().ngene;
  int splits = 0;
  const Ending e = catch_exit([&] { check_options_with_data(ctx.com, data, [&] { splits++; }); });
  // No case in this table has Mgene 1, so the callback must not run at all, whether the options
  // are accepted or refused.
  EXPECT_EQ(splits, 0);
  if (GetParam().message.empty()) {
    ASSERT_FALSE(e.exited) << e.message;
    // Counts the alphas to be estimated: none when alpha is 0 or fixed, 1 for a single free one,
    // and 3 for Malpha = 1 with three genes.
    EXPECT_EQ(ctx.com.alpha_count, GetParam().alpha_count);
    EXPECT_EQ(ctx.com.Mgene, GetParam().Mgene);
  } else {
    ASSERT_TRUE(e.exited);
    EXPECT_EQ(e.message, GetParam().message);
  }
}

// Neighbouring cases mark the borders. With icode, ls 100 is refused as it is not a multiple of 3,
// and 99 is refused with 2 genes but accepted with 3. Mgene depends on the model: model 2 takes 2
// but not 3, model 1 takes 3 but not 4, and model 0 refuses 2.
INSTANTIATE_TEST_SUITE_P(
    Checks, OptionsWithData,
    ::testing::Values(
        DataCase{"coding_length_not_multiple_of_3", "icode = 0\n", 100, 1,
                 "this is not a coding sequence.  Remove icode?", 0, 0},
        DataCase{"coding_with_2_genes", "icode = 0\n", 99, 2,
                 "this is not a coding sequence.  Remove icode?", 0, 0},
        DataCase{"coding_with_3_genes", "icode = 0\n", 99, 3, "", 0, 0},
        DataCase{"Mgene_for_1_gene", "Mgene = 2\nmodel = 4\n", 50, 1, "option Mgene for 1 gene?", 0,
                 0},
        DataCase{"nhomo_for_genes", "model = 4\nnhomo = 1\n", 50, 2, "nhomo for mutliple genes?", 0,
                 0},
        DataCase{"Malpha_needs_alpha", "Malpha = 1\nmodel = 4\n", 50, 2, "Malpha", 0, 0},
        DataCase{"Malpha_needs_genes", "Malpha = 1\nalpha = 1\nfix_alpha = 0\n", 50, 1, "Malpha", 0,
                 0},
        DataCase{"Malpha_needs_free_alpha", "Malpha = 1\nalpha = 1\n", 50, 2, "Malpha", 0, 0},
        DataCase{"Malpha_above_1_with_rho",
                 "model = 4\nMalpha = 2\nalpha = 1\nfix_alpha = 0\nrho = 0.2\n", 50, 2,
                 "Malpha or rho", 0, 0},
        DataCase{"JC69_Mgene_2", "Mgene = 2\n", 50, 2, "model || Mgene", 0, 0},
        DataCase{"F81_Mgene_3", "model = 2\nMgene = 3\n", 50, 2, "model || Mgene", 0, 0},
        DataCase{"K80_Mgene_4", "model = 1\nMgene = 4\n", 50, 2, "model || Mgene", 0, 0},
        DataCase{"UNREST_Mgene_2", "model = 7\nMgene = 2\n", 50, 2, "model || Mgene", 0, 0},
        DataCase{"K80_Mgene_3_accepted", "model = 1\nMgene = 3\n", 50, 2, "", 0, 3},
        DataCase{"F81_Mgene_2_accepted", "model = 2\nMgene = 2\n", 50, 2, "", 0, 2},
        DataCase{"no_gamma", "model = 4\n", 50, 1, "", 0, 0},
        DataCase{"one_free_alpha", "model = 4\nalpha = 0.5\nfix_alpha = 0\n", 50, 1, "", 1, 0},
        DataCase{"fixed_alpha", "model = 4\nalpha = 0.5\n", 50, 1, "", 0, 0},
        DataCase{"alpha_per_gene", "model = 4\nalpha = 0.5\nfix_alpha = 0\nMalpha = 1\n", 60, 3, "",
                 3, 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(OptionsWithData, SeparateGenesAreSplitBeforeTheLaterChecks) {
  WorkDir dir;
  RunContext ctx;
  // nhomo = 1 is fine for the reader under model 4 and is refused only once two genes are known.
  // That gives a failure which lies behind the split.
  read_control(dir, ctx, "model = 4\nMgene = 1\nnhomo = 1\n");
  SequenceData data;
  data.ls = 60;
  data.ngene = 2;
  std::vector<std::string> order;
  const Ending e = catch_exit(
      [&] { check_options_with_data(ctx.com, data, [&] { order.push_back("split"); }); });
  // The callback ran exactly once although the call ended in an error, so the split comes before
  // the nhomo check. Its effect is therefore already in place when a later check stops the run.
  EXPECT_EQ(order, std::vector<std::string>{"split"});
  EXPECT_EQ(e.message, "nhomo for mutliple genes?");
}

// alpha_count lives in its own field: a second data set whose control file has no Malpha line
// is not taken for a per-gene gamma.
TEST(OptionsWithData, AlphaCountDoesNotLeakIntoMalpha) {
  WorkDir dir;
  RunContext ctx;
  const std::string ctl = "model = 4\nalpha = 0.5\nfix_alpha = 0\nndata = 2\n";
  read_control(dir, ctx, ctl);
  SequenceData data;
  data.ls = 50;
  data.ngene = 1;
  // Called without catch_exit, so an unexpected exit here is an uncaught exception and fails the
  // test at once.
  check_options_with_data(ctx.com, data, [] {});
  EXPECT_EQ(ctx.com.alpha_count, 1);
  EXPECT_EQ(ctx.com.Malpha, 0);
  // This read starts from the record that now has alpha_count 1, since read_control passes the
  // options on.
  read_control(dir, ctx, ctl);
  // With a single gene a nonzero Malpha ends the run with "Malpha". Had the count of 1 been stored
  // in that field, this second check would therefore fail, while the first one passed.
  const Ending e = catch_exit([&] { check_options_with_data(ctx.com, data, [] {}); });
  EXPECT_FALSE(e.exited) << e.message;
  EXPECT_EQ(ctx.com.alpha_count, 1);
}

}  // namespace
}  // namespace tavlik
