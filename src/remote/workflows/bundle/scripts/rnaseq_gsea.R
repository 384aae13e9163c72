# Rank-based gene-set test on the differential statistic of every gene:
# limma's cameraPR (Wu and Smyth 2012, the pre-ranked form of camera) with
# use.ranks, which compares the ranks of a set's genes with the others'
# (a Wilcoxon-type test that allows for correlation between genes).
# Rscript rnaseq_gsea.R STATISTICS MAPPING MIN_SIZE MAX_SIZE OUTPUT
# STATISTICS: comparison, gene_id, stat
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(limma))
statistics <- read.delim(args[1], stringsAsFactors = FALSE, quote = "", comment.char = "",
                         colClasses = c("character", "character", "numeric"))
mapping <- read.delim(args[2], header = FALSE, stringsAsFactors = FALSE,
                      colClasses = "character", col.names = c("gene", "term", "name"),
                      quote = "", comment.char = "")
min_size <- as.integer(args[3])
max_size <- as.integer(args[4])
names_of <- tapply(mapping$name, mapping$term, function(x) x[1])

tables <- list()
for (comparison in unique(statistics$comparison)) {
  rows <- statistics[statistics$comparison == comparison, ]
  stat <- setNames(rows$stat, rows$gene_id)
  # Every gene with the same statistic ranks nothing (cameraPR would answer
  # p-values above 1): such a comparison is not tested.
  if (length(unique(stat)) < 2) next
  sets <- lapply(split(mapping$gene, mapping$term), function(genes) intersect(unique(genes), names(stat)))
  sizes <- vapply(sets, length, integer(1))
  sets <- sets[sizes >= min_size & sizes <= max_size]
  if (length(sets) == 0) next
  result <- cameraPR(stat, sets, use.ranks = TRUE, sort = FALSE)
  leading <- vapply(names(sets), function(term) {
    genes <- sets[[term]]
    sign <- if (result[term, "Direction"] == "Up") -1 else 1
    paste(head(genes[order(sign * stat[genes])], 10), collapse = ",")
  }, character(1))
  frame <- data.frame(comparison = comparison, term_id = names(sets),
                      term_name = as.character(names_of[names(sets)]), size = result$NGenes,
                      direction = tolower(result$Direction), pvalue = signif(result$PValue, 6),
                      padj = signif(result$FDR, 6), leading_genes = leading,
                      stringsAsFactors = FALSE)
  tables[[length(tables) + 1]] <- frame[order(frame$pvalue, frame$term_id), ]
}
columns <- c("comparison", "term_id", "term_name", "size", "direction", "pvalue", "padj",
             "leading_genes")
result <- if (length(tables) > 0) do.call(rbind, tables) else
  as.data.frame(setNames(replicate(length(columns), character(0), simplify = FALSE), columns))
write.table(result[, columns], args[5], sep = "\t", quote = FALSE, row.names = FALSE, na = "NA")
