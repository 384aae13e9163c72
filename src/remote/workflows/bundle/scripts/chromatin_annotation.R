# The summary figure of the region annotation: how many regions are
# promoter, gene body or distal, and how far they lie from their nearest TSS.
# Rscript chromatin_annotation.R ANNOTATED_REGIONS PDF TSS_UPSTREAM TSS_DOWNSTREAM
args <- commandArgs(trailingOnly = TRUE)
regions <- read.delim(args[1], stringsAsFactors = FALSE, colClasses = "character", quote = "",
                      comment.char = "")
upstream <- as.numeric(args[3])
downstream <- as.numeric(args[4])
classes <- c(promoter = "promoter", gene_body = "gene body", distal = "distal")
counts <- table(factor(regions$class, levels = names(classes)))

pdf(args[2], width = 10, height = 4.5)
par(mfrow = c(1, 2), mar = c(4.5, 4.5, 3, 1))
bars <- barplot(as.vector(counts), names.arg = classes, col = c("#d95f02", "#7570b3", "#1b9e77"),
                ylab = "regions", main = sprintf("Region classes (n = %d)", nrow(regions)),
                ylim = c(0, max(1, max(counts)) * 1.15))
text(bars, as.vector(counts), labels = as.vector(counts), pos = 3)
distance <- suppressWarnings(as.numeric(regions$distance_to_tss))
distance <- distance[!is.na(distance)]
if (length(distance) > 0) {
  # Signed distance in kb, the far tails gathered at +-50 kb.
  kb <- pmax(pmin(distance / 1000, 50), -50)
  hist(kb, breaks = seq(-50, 50, by = 2), col = "#7570b3", border = "white",
       xlab = "distance to nearest TSS (kb; negative = upstream)", ylab = "regions",
       main = "Distance to TSS")
  abline(v = c(-upstream, downstream) / 1000, lty = 2, col = "#d95f02")
} else {
  plot.new()
  title(main = "Distance to TSS")
  text(0.5, 0.5, "no region lies on an annotated sequence")
}
invisible(dev.off())
