#pragma once

#include <array>
#include <span>

#include "likelihood/likelihood_context.h"

namespace tavlik {

/// Smallest room a parameter vector is given; enough for every tree of up to 500 sequences.
constexpr int kMaxParams = 1109;

/// Room the parameter vector x needs for any tree of the sequences of `data` under any options:
/// kMaxParams, or more for data sets whose branches, per-node frequency sets and per-gene
/// parameters need more.
int max_param_count(const SequenceData& data);

/// Lays out the parameter vector of the tree in `ctx.tree` (sets com.ntime, com.nrate, com.np
/// and ctx.layout), chooses the likelihood function, marks nodes for rescaling and fills x with
/// starting values (x holds the tree's branch lengths beforehand when blength_mode is 1). `x`
/// must hold max_param_count(ctx.data) values. from_file: 0 nothing read from the initial-values
/// file, 1 initial values read, -1 fixed values read. Returns 0.
int InitParams(LikelihoodContext& ctx, double x[], int* from_file);

/// Installs x into the model state, the rate classes and the node records. Returns 0.
int SetPar(LikelihoodContext& ctx, const double x[]);

/// Installs gene g's values during a likelihood pass when Mgene > 1: frequencies, eigen system,
/// alpha, each on request; xsub is x offset by ntime.
int SelectGene(LikelihoodContext& ctx, int g, bool set_pi, bool set_eigen, bool set_alpha,
               const double xsub[]);

/// Gene g's values before a pass over its patterns: with Mgene > 1 its frequencies and eigen
/// system, and its alpha when `with_alpha` and each gene has one (SelectGene); with one alpha per
/// gene and everything else shared (Mgene 0), its alpha alone, when `with_alpha`. Nothing when
/// every gene has the same values.
void select_gene_values(LikelihoodContext& ctx, int g, bool with_alpha, const double xsub[]);

/// Where the free rate classes' values start in x and how many there are ({0, 0} without them).
std::array<int, 2> rate_class_block(const LikelihoodContext& ctx);

/// Whether the free rate classes of x (if any) leave every class a rate of 0 or more; a point
/// where one is negative is outside the model, and every site has no likelihood there.
bool rate_classes_possible(const LikelihoodContext& ctx, const double x[]);

/// The youngest age the root may take: 5e-5, and under the dated clock 5e-5 above the oldest
/// tip, so that no node is younger than a tip below it (no branch of negative length).
double root_age_floor(const LikelihoodContext& ctx);

/// Lower and upper bounds of the first np parameters into xb (at least np entries).
int ParamBounds(LikelihoodContext& ctx, int np, std::span<std::array<double, 2>> xb);

/// Reads starting or fixed values from the initial-values file (see InitParams for from_file).
int ReadInitials(LikelihoodContext& ctx, double x[], int* from_file);

/// Sets every node's branch length from the times block of x. Returns 0, or -1 when a branch
/// came out below -1e-6 (the values are kept).
int TimesToBranches(LikelihoodContext& ctx, const double x[]);

/// -1 when one of the first ntime values lies outside [4e-7, 20], else 0.
int testx(const LikelihoodContext& ctx, const double x[]);

/// Dated clock: tip ages and lower bounds from the dates at the end of the sequence names.
void TipDates(LikelihoodContext& ctx);

/// Dated clock: lower age bounds of node v and everything below it.
void SetDivTime_OldSon(LikelihoodContext& ctx, int v);

}  // namespace tavlik
