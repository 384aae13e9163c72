# What the RNA-seq helpers share: reading the tables the Python steps write.

read_counts <- function(path) {
  table <- read.delim(path, check.names = FALSE, stringsAsFactors = FALSE,
                      colClasses = "character", quote = "", comment.char = "")
  genes <- table[[1]]
  counts <- as.matrix(table[, -1, drop = FALSE])
  storage.mode(counts) <- "double"
  rownames(counts) <- genes
  counts
}

read_samples <- function(path) {
  samples <- read.delim(path, stringsAsFactors = FALSE, colClasses = "character", quote = "",
                        comment.char = "")
  rownames(samples) <- samples$sample
  samples
}

log_cpm <- function(counts) {
  library_sizes <- colSums(counts)
  library_sizes[library_sizes == 0] <- 1
  log2(t(t(counts) / library_sizes) * 1e6 + 1)
}

write_tsv <- function(frame, path) {
  write.table(frame, path, sep = "\t", quote = FALSE, row.names = FALSE, na = "NA")
}

group_colours <- function(groups) {
  palette <- c("#1b9e77", "#d95f02", "#7570b3", "#e7298a", "#66a61e", "#e6ab02",
               "#a6761d", "#666666")
  levels <- unique(groups)
  colours <- rep(palette, length.out = length(levels))
  names(colours) <- levels
  colours[groups]
}

# Ends the helper on a condition the step words for the user itself: the
# code on standard error, which the step program looks for.
step_failure <- function(code) {
  cat(sprintf("step-failure: %s\n", code), file = stderr())
  quit(save = "no", status = 3)
}
