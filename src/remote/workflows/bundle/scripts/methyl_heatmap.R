# A heat map of methylation levels (0 to 1): samples clustered hierarchically
# on the correlation distance (1 - Pearson r, average linkage), sites on the
# Euclidean distance (average linkage) when there are few enough to cluster,
# else in the order given; a bar of the samples' groups above. The matrix as
# shown, top row first and columns left to right, goes to SHOWN.
# Rscript methyl_heatmap.R MATRIX SAMPLES FIGURE SHOWN
args <- commandArgs(trailingOnly = TRUE)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])),
                 "rnaseq_common.R"))
# hclust keeps a distance per pair of sites: 5000 sites take about 100 MB.
CLUSTERED_SITES_MOST <- 5000
levels <- read_counts(args[1])
samples <- read_samples(args[2])
levels <- levels[, samples$sample, drop = FALSE]

correlation <- suppressWarnings(cor(levels, method = "pearson"))
# A sample whose levels do not vary correlates with nothing.
correlation[is.na(correlation)] <- 0
samples_tree <- hclust(as.dist(1 - correlation), method = "average")
clustered_sites <- nrow(levels) <= CLUSTERED_SITES_MOST
sites_tree <- if (clustered_sites) as.dendrogram(hclust(dist(levels), method = "average")) else NA

colours <- group_colours(ifelse(samples$group == "", "none", samples$group))
figure_device(args[3], width = 7, height = 8)
shown <- heatmap(levels, Rowv = sites_tree, Colv = as.dendrogram(samples_tree), scale = "none",
                 zlim = c(0, 1), col = colorRampPalette(c("#2166ac", "#f7f7f7", "#b2182b"))(101),
                 ColSideColors = unname(colours), labRow = if (nrow(levels) <= 60) rownames(levels) else NA,
                 margins = c(10, if (nrow(levels) <= 60) 8 else 2), main = "Methylation (beta)")
par(xpd = NA)
legend("bottom", inset = c(0, -0.13), horiz = TRUE, cex = 0.7, bty = "n",
       legend = c("0", "0.5", "1", unique(names(colours))),
       fill = c("#2166ac", "#f7f7f7", "#b2182b", unique(colours)))
invisible(dev.off())

# heatmap() draws the first row of its order at the bottom.
rows <- rev(shown$rowInd)
write_tsv(data.frame(site = rownames(levels)[rows], round(levels[rows, shown$colInd, drop = FALSE], 4),
                     check.names = FALSE), args[4])
