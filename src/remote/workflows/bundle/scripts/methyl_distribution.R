# The distribution of each sample's methylation levels (0 to 1): one density
# line per sample, coloured by its group.
# Rscript methyl_distribution.R MATRIX SAMPLES FIGURE
args <- commandArgs(trailingOnly = TRUE)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])),
                 "rnaseq_common.R"))
levels <- read_counts(args[1])
samples <- read_samples(args[2])
levels <- levels[, samples$sample, drop = FALSE]
colours <- group_colours(samples$group)
# Levels pile up at 0 and 1; a narrow kernel keeps the two peaks apart.
densities <- lapply(seq_len(ncol(levels)), function(column) {
  values <- levels[, column]
  if (length(unique(values)) < 2) values <- c(values, values + 1e-3)
  density(values, from = 0, to = 1, bw = 0.02, n = 256)
})
highest <- max(vapply(densities, function(d) max(d$y), numeric(1)))
figure_device(args[3], width = 7, height = 5)
par(mar = c(5, 4, 4, 9))
plot(NA, xlim = c(0, 1), ylim = c(0, highest * 1.05), xlab = "Methylation level (beta)", ylab = "Density",
     main = "Methylation distribution")
for (column in seq_along(densities)) lines(densities[[column]], col = colours[column], lwd = 1.5)
par(xpd = TRUE)
legend("topleft", inset = c(1.02, 0), legend = paste0(samples$sample, ifelse(samples$group == "", "",
                                                                              paste0(" (", samples$group, ")"))),
       col = colours, lty = 1, cex = 0.7, bty = "n")
invisible(dev.off())
