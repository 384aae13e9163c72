# The depth of each sample's covered sites, one line per sample, with the
# coverage stage's minimum marked.
# Rscript methyl_coverage.R HISTOGRAM FIGURE MIN_COVERAGE
#   HISTOGRAM: depth, then per sample how many sites have that depth (the
#   last row holds that depth and deeper).
args <- commandArgs(trailingOnly = TRUE)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])),
                 "rnaseq_common.R"))
histogram <- read.delim(args[1], check.names = FALSE)
least <- as.numeric(args[3])
depths <- histogram$depth
counts <- as.matrix(histogram[, -1, drop = FALSE])
colours <- group_colours(colnames(counts))
figure_device(args[2], width = 7, height = 5)
par(mar = c(5, 4, 4, 9), xpd = FALSE)
matplot(depths, counts, type = "l", lty = 1, lwd = 1.5, col = colours,
        xlab = sprintf("Depth (the last point: %d and deeper)", max(depths)), ylab = "Sites",
        main = "Coverage depth")
abline(v = least, lty = 2, col = "#666666")
par(xpd = TRUE)
legend("topleft", inset = c(1.02, 0), legend = colnames(counts), col = colours, lty = 1, cex = 0.8, bty = "n")
invisible(dev.off())
