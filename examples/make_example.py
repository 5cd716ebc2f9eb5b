#!/usr/bin/env python3
"""Writes the shipped example data: alignments simulated under HKY85 with gamma-distributed rates
on known trees, the tree files (the true tree first, then two nearest-neighbour rearrangements)
and the control files. Standard library only; fixed seeds, so every run writes the same files.

Usage: python3 make_example.py [output folder]   (default: the folder of this script)
"""

import math
import os
import random
import sys

BASES = "TCAG"  # state order of the program: T 0, C 1, A 2, G 3


# ---- trees ------------------------------------------------------------------------------------
# A tree is a tip name (str) or a list of (subtree, branch length) pairs.

def parse_newick(text):
    """Parses a tree with names and branch lengths, e.g. "((A:0.1,B:0.2):0.05,C:0.3);"."""
    pos = 0

    def node():
        nonlocal pos
        if text[pos] == "(":
            pos += 1
            children = []
            while True:
                child = node()
                length = 0.0
                if text[pos] == ":":
                    pos += 1
                    start = pos
                    while text[pos] not in ",);":
                        pos += 1
                    length = float(text[start:pos])
                children.append((child, length))
                if text[pos] == ",":
                    pos += 1
                    continue
                pos += 1  # ")"
                return children
        start = pos
        while text[pos] not in ",):;":
            pos += 1
        return text[start:pos]

    return node()


def tips(tree):
    if isinstance(tree, str):
        return [tree]
    return [name for child, _ in tree for name in tips(child)]


def topology(tree):
    """The tree without branch lengths, as the program reads it."""
    if isinstance(tree, str):
        return tree
    return "(" + ",".join(topology(child) for child, _ in tree) + ")"


# ---- HKY85 transition probabilities -----------------------------------------------------------

def hky_rate_matrix(pi, kappa):
    """Rate matrix scaled to one expected substitution per unit time."""
    q = [[0.0] * 4 for _ in range(4)]
    for i in range(4):
        for j in range(4):
            if i != j:
                transition = {i, j} in ({0, 1}, {2, 3})
                q[i][j] = pi[j] * (kappa if transition else 1.0)
        q[i][i] = -sum(q[i])
    scale = -sum(pi[i] * q[i][i] for i in range(4))
    return [[x / scale for x in row] for row in q]


def jacobi_eigen(a):
    """Eigenvalues and eigenvectors (columns) of a symmetric matrix by cyclic Jacobi rotations."""
    n = len(a)
    a = [row[:] for row in a]
    v = [[float(i == j) for j in range(n)] for i in range(n)]
    for _ in range(100):
        off = sum(a[i][j] ** 2 for i in range(n) for j in range(n) if i != j)
        if off < 1e-30:
            break
        for p in range(n):
            for r in range(p + 1, n):
                if abs(a[p][r]) < 1e-300:
                    continue
                theta = (a[r][r] - a[p][p]) / (2 * a[p][r])
                t = math.copysign(1.0, theta) / (abs(theta) + math.sqrt(theta * theta + 1))
                c = 1 / math.sqrt(t * t + 1)
                s = t * c
                for k in range(n):
                    akp, akr = a[k][p], a[k][r]
                    a[k][p], a[k][r] = c * akp - s * akr, s * akp + c * akr
                for k in range(n):
                    apk, ark = a[p][k], a[r][k]
                    a[p][k], a[r][k] = c * apk - s * ark, s * apk + c * ark
                for k in range(n):
                    vkp, vkr = v[k][p], v[k][r]
                    v[k][p], v[k][r] = c * vkp - s * vkr, s * vkp + c * vkr
    return [a[i][i] for i in range(n)], v


class HKY:
    """P(t) = exp(Qt) through the symmetric form D^1/2 Q D^-1/2 of the reversible matrix."""

    def __init__(self, pi, kappa):
        self.pi = pi
        q = hky_rate_matrix(pi, kappa)
        d = [math.sqrt(x) for x in pi]
        sym = [[d[i] * q[i][j] / d[j] for j in range(4)] for i in range(4)]
        self.values, self.vectors = jacobi_eigen(sym)
        self.d = d

    def pmat(self, t):
        e = [math.exp(lam * t) for lam in self.values]
        v, d = self.vectors, self.d
        p = [[0.0] * 4 for _ in range(4)]
        for i in range(4):
            for j in range(4):
                s = sum(v[i][k] * e[k] * v[j][k] for k in range(4))
                p[i][j] = max(0.0, s * d[j] / d[i])
            total = sum(p[i])
            assert abs(total - 1) < 1e-9, "P(t) rows must sum to 1"
            p[i] = [x / total for x in p[i]]
        return p


def draw(rng, probs):
    u = rng.random()
    acc = 0.0
    for k, x in enumerate(probs):
        acc += x
        if u < acc:
            return k
    return len(probs) - 1


def simulate(tree, model, alpha, nsites, rng):
    """Sequences (dict name -> text) at the tips; each site's rate is gamma(alpha) with mean 1."""
    seqs = {name: [] for name in tips(tree)}
    for _ in range(nsites):
        rate = rng.gammavariate(alpha, 1.0 / alpha)
        root = draw(rng, model.pi)

        def down(node, state):
            if isinstance(node, str):
                seqs[node].append(BASES[state])
                return
            for child, length in node:
                down(child, draw(rng, model.pmat(length * rate)[state]))

        down(tree, root)
    return {name: "".join(s) for name, s in seqs.items()}


# ---- writers ----------------------------------------------------------------------------------

def grouped(text, width=60, group=10):
    lines = []
    for start in range(0, len(text), width):
        chunk = text[start:start + width]
        lines.append(" ".join(chunk[k:k + group] for k in range(0, len(chunk), group)))
    return lines


def write_sequential(path, names, seqs):
    with open(path, "w") as f:
        f.write("%4d %6d\n" % (len(names), len(seqs[names[0]])))
        for name in names:
            f.write("\n%s\n" % name)
            for line in grouped(seqs[name]):
                f.write(line + "\n")


def write_interleaved(path, names, seqs):
    nsites = len(seqs[names[0]])
    with open(path, "w") as f:
        f.write("%4d %6d  I\n" % (len(names), nsites))
        for start in range(0, nsites, 60):
            f.write("\n")
            for name in names:
                block = grouped(seqs[name][start:start + 60])[0]
                lead = "%-10s  " % name if start == 0 else " " * 12
                f.write(lead + block + "\n")


def write_trees(path, trees):
    with open(path, "w") as f:
        f.write("%d %d\n\n" % (len(tips(trees[0])), len(trees)))
        for tree in trees:
            f.write(topology(tree) + ";\n")


CONTROL = """\
* Example analysis: evaluate the trees of {treefile} on {seqfile} (and compare them when
* there are two or more).
      seqfile = {seqfile}
      outfile = {outfile}
     treefile = {treefile}

        noisy = 2        * console output: 0 none, 1 progress, 2 more, 3 and up traces
      verbose = 1        * 1: list the alignment and patterns in the report
      runmode = 0        * 0: evaluate the trees of the tree file
       method = 0        * 0: all parameters together
        clock = 0        * no molecular clock
    cleandata = 0        * keep gaps and ambiguity characters
    fix_rgene = 0
        Mgene = 0
        nhomo = 0
        getSE = 0        * 1: standard errors of the estimates
 RateAncestor = 0        * 1: site rates and ancestral sequences

        model = 4        * 0 JC69, 1 K80, 2 F81, 3 F84, 4 HKY85, 5 TN93, 6 REV, 7 UNREST
    fix_kappa = 0        * estimate kappa
        kappa = 2        * its starting value
    fix_alpha = 0        * estimate the gamma shape
        alpha = 0.5      * its starting value
       Malpha = 0
        ncatG = 4        * gamma rate categories
      fix_rho = 1
          rho = 0
        nparK = 0
        ndata = 1
   Small_Diff = 5e-6
"""


def write_control(path, seqfile, outfile, treefile):
    with open(path, "w") as f:
        f.write(CONTROL.format(seqfile=seqfile, outfile=outfile, treefile=treefile))


# ---- the two data sets ------------------------------------------------------------------------

MAIN_TREE = ("(((Arvel:0.05,Borin:0.07):0.03,Cadra:0.12):0.04,(Dumon:0.08,Eskil:0.06):0.05,"
             "((Fenna:0.09,(Gorat:0.04,Hulda:0.05):0.06):0.03,(Ivrel:0.10,Jatko:0.08):0.04):0.06);")
MAIN_NNI = [
    "(((Arvel,Cadra),Borin),(Dumon,Eskil),((Fenna,(Gorat,Hulda)),(Ivrel,Jatko)));",
    "(((Arvel,Borin),Cadra),(Dumon,Eskil),(((Ivrel,Jatko),(Gorat,Hulda)),Fenna));",
]
GAPPY_TREE = ("((Kessa:0.06,Lorin:0.09):0.04,(Morva:0.11,Nadil:0.05):0.07,"
              "((Ostra:0.08,Pelka:0.06):0.05,(Quill:0.07,Rasta:0.10):0.03):0.05);")
GAPPY_NNI = [
    "((Kessa,(Morva,Nadil)),Lorin,((Ostra,Pelka),(Quill,Rasta)));",
    "((Kessa,Lorin),(Morva,Nadil),((Ostra,(Quill,Rasta)),Pelka));",
]

AMBIGUOUS = {"T": "YKW", "C": "YMS", "A": "RMW", "G": "RKS"}


def add_missing_data(names, seqs, rng):
    """Gap runs, runs of N, missing ends (?) and single ambiguity characters consistent with the
    simulated base."""
    out = {name: list(seqs[name]) for name in names}
    nsites = len(out[names[0]])
    for name in names[1:6:2]:
        for _ in range(3):
            start = rng.randrange(0, nsites - 12)
            for h in range(start, start + rng.randrange(3, 13)):
                out[name][h] = "-"
    for name in names[2:4]:
        start = rng.randrange(0, nsites - 8)
        for h in range(start, start + rng.randrange(2, 8)):
            out[name][h] = "N"
    for h in range(rng.randrange(5, 15)):
        out[names[-1]][h] = "?"
    for _ in range(10):
        name = names[rng.randrange(len(names))]
        h = rng.randrange(nsites)
        if out[name][h] in AMBIGUOUS:
            out[name][h] = rng.choice(AMBIGUOUS[out[name][h]])
    return {name: "".join(s) for name, s in out.items()}


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))

    model = HKY([0.22, 0.28, 0.31, 0.19], kappa=4.0)
    for t in (0.0, 0.1, 0.7):  # P(0) = I and P(s)P(t) = P(s + t)
        p, q, pq = model.pmat(t), model.pmat(0.3), model.pmat(t + 0.3)
        for i in range(4):
            for j in range(4):
                assert abs(sum(p[i][k] * q[k][j] for k in range(4)) - pq[i][j]) < 1e-12
                if t == 0.0:
                    assert abs(p[i][j] - (i == j)) < 1e-12

    rng = random.Random(20261222)
    tree = parse_newick(MAIN_TREE)
    names = tips(tree)
    seqs = simulate(tree, model, alpha=0.5, nsites=800, rng=rng)
    write_sequential(os.path.join(folder, "example.nuc"), names, seqs)
    write_trees(os.path.join(folder, "example.trees"), [tree] + [parse_newick(t) for t in MAIN_NNI])
    # The main analysis evaluates and compares the true tree and two rearrangements of it; the
    # gappy one evaluates the true tree alone.
    write_trees(os.path.join(folder, "example1.trees"), [tree])
    write_control(os.path.join(folder, "tavlik.ctl"), "example.nuc", "example.out", "example.trees")

    rng = random.Random(7041)
    tree = parse_newick(GAPPY_TREE)
    names = tips(tree)
    seqs = add_missing_data(names, simulate(tree, model, alpha=0.5, nsites=600, rng=rng), rng)
    write_interleaved(os.path.join(folder, "gappy.nuc"), names, seqs)
    write_trees(os.path.join(folder, "gappy.trees"), [tree] + [parse_newick(t) for t in GAPPY_NNI])
    write_trees(os.path.join(folder, "gappy1.trees"), [tree])
    write_control(os.path.join(folder, "gappy.ctl"), "gappy.nuc", "gappy.out", "gappy1.trees")


if __name__ == "__main__":
    main()
