# Over-representation of gene sets among selected genes: the one-sided
# hypergeometric test against the universe, Benjamini-Hochberg within each
# job (one gene list against one mapping).
# Rscript rnaseq_ora.R JOBS MIN_SIZE MAX_SIZE OUTPUT
# JOBS: job, source, comparison, direction, genes, universe, mapping (files)
args <- commandArgs(trailingOnly = TRUE)
jobs <- read.delim(args[1], stringsAsFactors = FALSE, colClasses = "character", quote = "",
                   comment.char = "")
min_size <- as.integer(args[2])
max_size <- as.integer(args[3])

read_lines <- function(path) {
  if (file.info(path)$size == 0) character(0) else unique(readLines(path))
}

tables <- list()
for (i in seq_len(nrow(jobs))) {
  mapping <- read.delim(jobs$mapping[i], header = FALSE, stringsAsFactors = FALSE,
                        colClasses = "character", col.names = c("gene", "term", "name"),
                        quote = "", comment.char = "")
  annotated <- unique(mapping$gene)
  universe <- intersect(read_lines(jobs$universe[i]), annotated)
  selected <- intersect(read_lines(jobs$genes[i]), universe)
  mapping <- mapping[mapping$gene %in% universe, ]
  members <- split(mapping$gene, mapping$term)
  members <- lapply(members, unique)
  sizes <- vapply(members, length, integer(1))
  members <- members[sizes >= min_size & sizes <= max_size]
  if (length(members) == 0 || length(selected) == 0) next
  names_of <- tapply(mapping$name, mapping$term, function(x) x[1])
  overlap <- vapply(members, function(m) sum(m %in% selected), integer(1))
  size <- vapply(members, length, integer(1))
  n_universe <- length(universe)
  n_selected <- length(selected)
  p <- phyper(overlap - 1, size, n_universe - size, n_selected, lower.tail = FALSE)
  frame <- data.frame(
    source = jobs$source[i], comparison = jobs$comparison[i], direction = jobs$direction[i],
    term_id = names(members), term_name = as.character(names_of[names(members)]),
    overlap = overlap, term_size = size, selected = n_selected, universe = n_universe,
    fold_enrichment = round((overlap / n_selected) / (size / n_universe), 4),
    pvalue = signif(p, 6), padj = signif(p.adjust(p, method = "BH"), 6),
    genes = vapply(members, function(m) paste(sort(m[m %in% selected]), collapse = ","),
                   character(1)),
    stringsAsFactors = FALSE)
  tables[[length(tables) + 1]] <- frame[order(frame$pvalue, -frame$overlap, frame$term_id), ]
}
columns <- c("source", "comparison", "direction", "term_id", "term_name", "overlap",
             "term_size", "selected", "universe", "fold_enrichment", "pvalue", "padj", "genes")
result <- if (length(tables) > 0) do.call(rbind, tables) else
  as.data.frame(setNames(replicate(length(columns), character(0), simplify = FALSE), columns))
write.table(result[, columns], args[4], sep = "\t", quote = FALSE, row.names = FALSE, na = "NA")
