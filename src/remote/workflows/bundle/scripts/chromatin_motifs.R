# Known-motif enrichment: each motif's IUPAC consensus becomes a position
# weight matrix (the consensus bases share 97% of each position, the others
# 3%; log2 odds against an even background); a sequence holds a site when a
# window on either strand scores at least RELATIVE of the way from the
# matrix's lowest to its highest score. Region sequences against background
# sequences: one-sided Fisher's exact test, Benjamini-Hochberg across motifs.
# Rscript chromatin_motifs.R SEQUENCES MOTIFS RELATIVE OUTPUT
# SEQUENCES: set (target/background), id, sequence; MOTIFS: motif, factor,
# consensus, source ("#" lines are comments).
args <- commandArgs(trailingOnly = TRUE)
sequences <- read.delim(args[1], stringsAsFactors = FALSE, colClasses = "character", quote = "",
                        comment.char = "")
motifs <- read.delim(args[2], stringsAsFactors = FALSE, colClasses = "character", quote = "",
                     comment.char = "#")
relative <- as.numeric(args[3])

iupac <- list(A = "A", C = "C", G = "G", T = "T", R = c("A", "G"), Y = c("C", "T"), S = c("C", "G"),
              W = c("A", "T"), K = c("G", "T"), M = c("A", "C"), B = c("C", "G", "T"),
              D = c("A", "G", "T"), H = c("A", "C", "T"), V = c("A", "C", "G"),
              N = c("A", "C", "G", "T"))
bases <- c("A", "C", "G", "T")

weights <- function(consensus) {
  letters <- strsplit(toupper(consensus), "")[[1]]
  t(vapply(letters, function(letter) {
    allowed <- iupac[[letter]]
    p <- if (length(allowed) == 4) rep(0.25, 4) else
      ifelse(bases %in% allowed, 0.97 / length(allowed), 0.03 / (4 - length(allowed)))
    log2(p / 0.25)
  }, numeric(4)))
}

# All sequences in one code vector, each followed by a separator; a window
# that reaches a separator or an unknown base scores far below any site.
text <- paste0(paste(sequences$sequence, collapse = "N"), "N")
lookup <- rep(5L, 256)
lookup[utf8ToInt("ACGT")] <- 1:4
code <- lookup[utf8ToInt(text)]
owner <- rep(seq_len(nrow(sequences)), nchar(sequences$sequence) + 1)
blocked <- -1e6

holds_site <- function(matrix) {
  width <- nrow(matrix)
  windows <- length(code) - width + 1
  if (windows < 1) return(rep(FALSE, nrow(sequences)))
  lowest <- sum(apply(matrix, 1, min))
  highest <- sum(apply(matrix, 1, max))
  threshold <- lowest + relative * (highest - lowest)
  reverse <- matrix[width:1, 4:1, drop = FALSE]
  forward_score <- numeric(windows)
  reverse_score <- numeric(windows)
  for (j in seq_len(width)) {
    at <- code[j:(j + windows - 1)]
    forward_score <- forward_score + c(matrix[j, ], blocked)[at]
    reverse_score <- reverse_score + c(reverse[j, ], blocked)[at]
  }
  hits <- which(forward_score >= threshold - 1e-9 | reverse_score >= threshold - 1e-9)
  seq_len(nrow(sequences)) %in% owner[hits]
}

target <- sequences$set == "target"
n_target <- sum(target)
n_background <- sum(!target)
rows <- lapply(seq_len(nrow(motifs)), function(i) {
  site <- holds_site(weights(motifs$consensus[i]))
  a <- sum(site & target)
  b <- sum(site & !target)
  p <- phyper(a - 1, a + b, n_target + n_background - a - b, n_target, lower.tail = FALSE)
  target_share <- a / n_target
  background_share <- b / n_background
  data.frame(motif = motifs$motif[i], factor = motifs$factor[i], consensus = motifs$consensus[i],
             target_hits = a, target_sequences = n_target,
             target_percent = round(100 * target_share, 2),
             background_hits = b, background_sequences = n_background,
             background_percent = round(100 * background_share, 2),
             fold_enrichment = if (background_share > 0) round(target_share / background_share, 3) else
               if (a > 0) Inf else NA,
             pvalue = p, source = motifs$source[i], stringsAsFactors = FALSE)
})
result <- do.call(rbind, rows)
result$padj <- signif(p.adjust(result$pvalue, method = "BH"), 6)
result$pvalue <- signif(result$pvalue, 6)
result <- result[order(result$pvalue, -result$target_percent, result$motif), ]
columns <- c("motif", "factor", "consensus", "target_hits", "target_sequences", "target_percent",
             "background_hits", "background_sequences", "background_percent", "fold_enrichment",
             "pvalue", "padj", "source")
write.table(result[, columns], args[4], sep = "\t", quote = FALSE, row.names = FALSE, na = "NA")
