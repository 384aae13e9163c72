# Ridge-regression BLUP of one trait, in base R.
#   Rscript --vanilla predict.R GENOTYPE_MATRIX PHENOTYPES TRAIT FOLDS REPEATS SEED OUT
# The mixed model y = 1b + Zu + e, u ~ N(0, I su2), e ~ N(0, I se2), with Z the
# marker matrix centred by the marker means over every genotyped individual.
# The variance components are found by REML as rrBLUP's mixed.solve does:
# the spectral decomposition of S(ZZ' + offset I)S (S the projection away
# from the intercept) turns the restricted likelihood into a function of
# lambda = se2/su2 alone, minimised by optimize() over log(lambda) in
# [1e-9, 1e9]. Marker effects u = Z'H^-1(y - 1b), H = ZZ' + lambda I; the
# breeding value of every individual, with or without a phenotype, is Zu.
# Cross-validation: REPEATS times, the phenotyped individuals are dealt into
# FOLDS folds at random (set.seed(SEED)); each fold is predicted from a model
# fitted on the others, and its accuracy is Pearson's r between the
# predicted breeding values and the observed phenotypes.
# The calling stage checks the inputs; a fault here ends R with its message.

args <- commandArgs(trailingOnly = TRUE)
genotype_path <- args[1]
phenotype_path <- args[2]
trait <- args[3]
folds <- as.integer(args[4])
repeats <- as.integer(args[5])
seed <- as.integer(args[6])
out <- args[7]

header <- strsplit(readLines(genotype_path, n = 1L), "\t", fixed = TRUE)[[1]]
markers <- header[-1]
cells <- scan(genotype_path, what = "", sep = "\t", skip = 1L, quiet = TRUE, na.strings = character(0))
cells <- matrix(cells, ncol = length(header), byrow = TRUE)
ids <- cells[, 1]
M <- matrix(as.numeric(cells[, -1, drop = FALSE]), nrow = length(ids))
rm(cells)
if (anyNA(M)) stop("genotype matrix holds values that are not numbers")
Z <- sweep(M, 2L, colMeans(M))
rm(M)

pheno <- read.delim(phenotype_path, colClasses = "character", check.names = FALSE, na.strings = "NA")
y_all <- rep(NA_real_, length(ids))
at <- match(pheno[[1]], ids)
y_all[at[!is.na(at)]] <- as.numeric(pheno[[trait]][!is.na(at)])
observed <- which(!is.na(y_all))

fit <- function(Zt, y) {
  n <- length(y)
  K <- tcrossprod(Zt)
  offset <- sqrt(n)
  centred <- K + diag(offset, n)
  centred <- centred - rowMeans(centred)
  centred <- t(t(centred) - colMeans(centred))
  spectral <- eigen(centred, symmetric = TRUE)
  theta <- pmax(spectral$values[seq_len(n - 1L)] - offset, 0)
  omega2 <- as.vector(crossprod(spectral$vectors[, seq_len(n - 1L), drop = FALSE], y))^2
  restricted <- function(log_lambda) {
    lambda <- exp(log_lambda)
    (n - 1) * log(sum(omega2 / (theta + lambda))) + sum(log(theta + lambda))
  }
  lambda <- exp(optimize(restricted, c(log(1e-9), log(1e9)))$minimum)
  su2 <- sum(omega2 / (theta + lambda)) / (n - 1)
  whole <- eigen(K, symmetric = TRUE)
  Hinv <- whole$vectors %*% (t(whole$vectors) / (pmax(whole$values, 0) + lambda))
  Hinv_1 <- rowSums(Hinv)
  b <- sum(Hinv_1 * y) / sum(Hinv_1)
  u <- as.vector(crossprod(Zt, Hinv %*% (y - b)))
  list(b = b, u = u, su2 = su2, se2 = lambda * su2, lambda = lambda)
}

model <- fit(Z[observed, , drop = FALSE], y_all[observed])
gebv <- as.vector(Z %*% model$u)
# The genetic variance of the marker model: su2 times the mean squared
# length of an individual's centred marker row.
vg <- model$su2 * mean(rowSums(Z^2))
h2 <- vg / (vg + model$se2)

set.seed(seed)
n_obs <- length(observed)
accuracy <- NULL
for (r in seq_len(repeats)) {
  fold_of <- sample(rep(seq_len(folds), length.out = n_obs))
  for (f in seq_len(folds)) {
    test <- observed[fold_of == f]
    train <- observed[fold_of != f]
    trained <- fit(Z[train, , drop = FALSE], y_all[train])
    predicted <- as.vector(Z[test, , drop = FALSE] %*% trained$u)
    r_value <- if (length(test) >= 2 && sd(predicted) > 0 && sd(y_all[test]) > 0) cor(predicted, y_all[test]) else NA
    accuracy <- rbind(accuracy, data.frame(`repeat` = r, fold = f, train = length(train), test = length(test),
                                           accuracy = r_value, check.names = FALSE))
  }
}

number <- function(x) ifelse(is.na(x), "NA", formatC(x, digits = 10, format = "g"))
write_table <- function(frame, name) {
  write.table(frame, file.path(out, name), sep = "\t", quote = FALSE, row.names = FALSE, na = "NA")
}
write_table(data.frame(id = ids, phenotyped = ifelse(is.na(y_all), "no", "yes"), observed = number(y_all),
                       gebv = number(gebv), predicted = number(model$b + gebv)), "breeding_values.tsv")
write_table(data.frame(marker = markers, effect = number(model$u)), "marker_effects.tsv")
accuracy$accuracy <- number(accuracy$accuracy)
write_table(accuracy, "cv_accuracy.tsv")
values <- as.numeric(accuracy$accuracy)
summary <- c(trait = trait, individuals = length(ids), phenotyped = n_obs, markers = length(markers),
             intercept = number(model$b), var_u = number(model$su2), var_e = number(model$se2),
             lambda = number(model$lambda), var_g = number(vg), h2 = number(h2), folds = folds,
             repeats = repeats, seed = seed, folds_scored = sum(!is.na(values)),
             accuracy_mean = number(mean(values, na.rm = TRUE)), accuracy_sd = number(sd(values, na.rm = TRUE)))
write_table(data.frame(item = names(summary), value = unname(summary)), "prediction_summary.tsv")
