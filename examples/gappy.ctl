* Example analysis: evaluate the trees of gappy1.trees on gappy.nuc (and compare them when
* there are two or more).
      seqfile = gappy.nuc
      outfile = gappy.out
     treefile = gappy1.trees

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
