# Differentially methylated loci and regions with DSS: a BSseq object from
# each sample's CpG counts (strands merged), DMLtest between the two groups
# (treatment first, so diff = treatment - control), callDML and callDMR.
# Rscript methyl_dmr.R SAMPLES SMOOTHING DELTA P_THRESHOLD CORES DML_OUT DMR_OUT
# SAMPLES: tab-separated sample, role (treatment or control), path of a
# table chr, pos, N, X (coverage, methylated count) with a header.
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages({
  library(DSS)
  library(bsseq)
})
samples <- read.delim(args[1], stringsAsFactors = FALSE, colClasses = "character", quote = "",
                      comment.char = "")
smoothing <- args[2] == "true"
delta <- as.numeric(args[3])
threshold <- as.numeric(args[4])
cores <- as.integer(args[5])

data <- lapply(samples$path, function(path) {
  read.delim(path, colClasses = c("character", "integer", "integer", "integer"), quote = "", comment.char = "")
})
bs <- makeBSseqData(data, samples$sample)
treatment <- samples$sample[samples$role == "treatment"]
control <- samples$sample[samples$role == "control"]
test <- suppressMessages(DMLtest(bs, group1 = treatment, group2 = control, smoothing = smoothing,
                                 ncores = cores))
dml <- suppressMessages(callDML(test, delta = delta, p.threshold = threshold))
dmr <- suppressMessages(callDMR(test, delta = delta, p.threshold = threshold))

keep <- c("chr", "pos", "mu1", "mu2", "diff", "stat", "pval", "fdr")
if (delta > 0) keep <- c(keep, "postprob.overThreshold")
dml <- as.data.frame(dml)[, intersect(keep, colnames(dml)), drop = FALSE]
write.table(dml, args[6], sep = "\t", quote = FALSE, row.names = FALSE)
columns <- c("chr", "start", "end", "length", "nCG", "meanMethy1", "meanMethy2", "diff.Methy", "areaStat")
if (is.null(dmr) || nrow(dmr) == 0) {
  dmr <- as.data.frame(setNames(replicate(length(columns), character(0), simplify = FALSE), columns))
}
write.table(as.data.frame(dmr)[, columns, drop = FALSE], args[7], sep = "\t", quote = FALSE, row.names = FALSE)
