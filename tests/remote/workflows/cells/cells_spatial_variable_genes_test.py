"""Spatially variable genes on the simulator's spots: the planted patterned
genes (rising along x) are called, no permutation reaching them, and rank
above every gene that is not a domain marker, among the top ten; a planted
gene's values shuffled
over the spots are not called by either p-value; the table is ordered by I,
and the highly variable genes are tested first when n_genes is smaller."""

import os
import unittest

import numpy as np

from spatial_support import RANDOM_GENE, Simulated, table


class VariableGenesTest(Simulated):
    def test_patterned_genes_are_found_and_a_shuffled_one_is_not(self):
        graph = self.neighbours()
        folder = self.assertRuns("variable_genes", {"adata": graph, "n_genes": self.adata.n_vars, "n_perms": 100})
        rows = table(os.path.join(folder, "spatially_variable_genes.tsv"))
        self.assertEqual(len(rows), self.adata.n_vars)
        scores = [float(row["I"]) if row["I"] != "NA" else -np.inf for row in rows]
        self.assertEqual(scores, sorted(scores, reverse=True))
        rank = {row["gene"]: i for i, row in enumerate(rows)}
        by_gene = {row["gene"]: row for row in rows}
        markers = {gene for genes in self.truth["markers"].values() for gene in genes}
        patterned = self.truth["patterned_genes"]
        others = [rank[gene] for gene in rank if gene not in markers and gene not in patterned]
        for gene in patterned:
            self.assertLess(rank[gene], 10, gene)
            self.assertLess(rank[gene], min(others), gene)
            self.assertLess(float(by_gene[gene]["pval_norm_fdr_bh"]), 0.01, gene)
            # No shuffle of 100 reaches it: the smallest p-value 100 permutations give.
            self.assertAlmostEqual(float(by_gene[gene]["pval_sim"]), 1 / 101, places=5)
        shuffled = by_gene[RANDOM_GENE]
        self.assertGreater(float(shuffled["pval_norm_fdr_bh"]), 0.05)
        self.assertGreater(float(shuffled["pval_sim_fdr_bh"]), 0.05)

    def test_highly_variable_genes_first(self):
        graph = self.neighbours()
        import anndata
        adata = anndata.read_h5ad(graph)
        chosen = list(adata.var_names[5:15])
        adata.var["highly_variable"] = [name in chosen for name in adata.var_names]
        path = os.path.join(self.workspace, "hvg.h5ad")
        adata.write_h5ad(path)
        folder = self.assertRuns("variable_genes", {"adata": path, "n_genes": 10, "n_perms": 0})
        rows = table(os.path.join(folder, "spatially_variable_genes.tsv"))
        self.assertEqual(sorted(row["gene"] for row in rows), sorted(chosen))
        self.assertEqual({row["pval_sim"] for row in rows}, {"NA"})


if __name__ == "__main__":
    unittest.main()
