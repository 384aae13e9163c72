# A volcano plot of one differential-expression table, as PDF or SVG by the
# output's name.
# Rscript rnaseq_volcano.R TABLE OUTPUT TITLE
args <- commandArgs(trailingOnly = TRUE)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])),
                 "rnaseq_common.R"))
table <- read.delim(args[1], stringsAsFactors = FALSE, quote = "", comment.char = "")
table <- table[!is.na(table$padj) & !is.na(table$log2FoldChange), ]
colour <- ifelse(table$regulation == "up", "#d7301f",
                 ifelse(table$regulation == "down", "#0570b0", "#bdbdbd"))
figure_device(args[2], width = 6, height = 5)
plot(table$log2FoldChange, -log10(pmax(table$padj, 1e-300)), pch = 19, cex = 0.6, col = colour,
     xlab = "log2 fold change", ylab = "-log10 adjusted p", main = args[3])
invisible(dev.off())
