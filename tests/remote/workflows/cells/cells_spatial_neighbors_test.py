"""The spatial neighbour stage through the stage runner: on a hexagonal and
a square lattice the graph joins each spot to the ring of spots one step
away; on scattered spots ("generic") to its n nearest or every spot within
the radius, as a brute-force search finds them; distances are the
Euclidean ones; samples whose sections share the same coordinates each get
their own graph; a run without coordinates or with too few spots is refused."""

import os
import unittest

import numpy as np

from spatial_support import Fixture, hex_grid, square_grid, write_adata


def scattered(n, seed):
    return np.random.default_rng(seed).uniform(0, 10, size=(n, 2))


def brute(coords, coord_type, n_neighs, radius):
    """Each spot's neighbours found by comparing every distance."""
    distance = np.linalg.norm(coords[:, None, :] - coords[None, :, :], axis=2)
    np.fill_diagonal(distance, np.inf)
    if coord_type == "grid":
        return [set(np.flatnonzero(np.isclose(row, 1.0))) for row in distance]
    if radius > 0:
        return [set(np.flatnonzero(row <= radius)) for row in distance]
    return [set(np.argsort(row, kind="stable")[:n_neighs]) for row in distance]


class NeighborsTest(Fixture):
    def test_graph_joins_the_spots_a_brute_force_search_finds(self):
        cases = [("hexagonal lattice, 6", hex_grid(7, 8), "grid", 6, 0, 6),
                 ("square lattice, 4", square_grid(7, 8), "grid", 4, 0, 4),
                 ("square lattice asked for 6: the ring of 4", square_grid(7, 8), "grid", 6, 0, 4),
                 ("scattered, 5 nearest", scattered(80, 1), "generic", 5, 0, 5),
                 ("scattered, radius 1.5", scattered(80, 2), "generic", 6, 1.5, None)]
        for name, coords, coord_type, n_neighs, radius, interior in cases:
            with self.subTest(name):
                self.fresh()
                write_adata(os.path.join(self.input, "a.h5ad"), np.ones((len(coords), 2)), coords)
                self.stage_ok("spatial_neighbors", {"adata": "a.h5ad", "coord_type": coord_type,
                                                    "n_neighs": n_neighs, "radius": radius})
                adata = self.result("spatial_neighbors")
                graph = adata.obsp["spatial_connectivities"].tocsr()
                distances = adata.obsp["spatial_distances"].tocsr()
                expected = brute(coords, coord_type, n_neighs, radius)
                found = [set(graph.indices[graph.indptr[i]:graph.indptr[i + 1]]) for i in range(len(coords))]
                self.assertEqual(found, expected)
                self.assertTrue(np.all(graph.data == 1.0))
                rows, cols = distances.nonzero()
                self.assertTrue(np.allclose(np.asarray(distances[rows, cols]).ravel(),
                                            np.linalg.norm(coords[rows] - coords[cols], axis=1)))
                if interior is not None:
                    self.assertEqual(max(len(spots) for spots in found), interior)
                self.assertEqual(adata.n_obs, len(coords))

    def test_each_sample_its_own_graph(self):
        coords = hex_grid(5, 6)
        both = np.vstack([coords, coords])
        samples = ["s1"] * len(coords) + ["s2"] * len(coords)
        write_adata(os.path.join(self.input, "two.h5ad"), np.ones((len(both), 2)), both, obs={"sample": samples})
        self.stage_ok("spatial_neighbors", {"adata": "two.h5ad"})
        graph = self.result("spatial_neighbors").obsp["spatial_connectivities"].tocsr()
        expected = brute(coords, "grid", 6, 0)
        n = len(coords)
        found = [set(graph.indices[graph.indptr[i]:graph.indptr[i + 1]]) for i in range(2 * n)]
        self.assertEqual(found[:n], expected)
        self.assertEqual(found[n:], [{j + n for j in spots} for spots in expected])

    def test_refusals(self):
        coords = square_grid(3, 3)
        write_adata(os.path.join(self.input, "flat.h5ad"), np.ones((9, 2)))
        write_adata(os.path.join(self.input, "small.h5ad"), np.ones((9, 2)), coords)
        cases = [("no coordinates", {"adata": "flat.h5ad"}, "没有空间坐标"),
                 ("fewer spots than neighbours", {"adata": "small.h5ad", "coord_type": "generic", "n_neighs": 9},
                  "位点数（9）不足"),
                 ("no file", {"adata": "missing.h5ad"}, "missing.h5ad")]
        for name, config, words in cases:
            with self.subTest(name):
                self.refused("spatial_neighbors", config, words)


if __name__ == "__main__":
    unittest.main()
