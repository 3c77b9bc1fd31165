#' Inverse covariance matrix for the Mahalanobis distance
#'
#' The inverse of a covariance matrix of `data`, ready to pass as `sigma_inv`
#' to any function of the package that takes one: the searches
#' ([maha_dist()], [maha_radius()]), the distances of listed pairs
#' ([maha_dist_b()], [maha_dist_c()]) and the others that measure the same
#' distances.
#'
#' * `"sample"`: the inverse of the sample covariance, `solve(cov(data))`.
#'   It is what those functions use when `sigma_inv` is not given, to the
#'   bit: `maha_dist(x)` and `maha_dist(x, sigma_inv = maha_sigma_inv(x))`
#'   are identical.
#' * `"pooled"`: the inverse of the pooled within-group covariance, the sum
#'   over the groups of \eqn{(n_g - 1) S_g} divided by \eqn{n - G}, with
#'   \eqn{S_g} the sample covariance of the \eqn{n_g} rows of group \eqn{g},
#'   \eqn{n} the rows and \eqn{G} the groups. Use it to measure distances
#'   between rows of different groups (treated and control units, say) on the
#'   scale of the spread within a group. A group of one row counts in
#'   \eqn{G} and adds nothing to the sum, so it changes nothing: the result
#'   is that of the data without it. Groups are the distinct values of
#'   `group`; unused factor levels play no part.
#' * `"mcd"`: the inverse of the robust minimum covariance determinant
#'   estimate of `robustbase::covMcd(data, nsamp = "deterministic")` (the
#'   reweighted estimate, from the deterministic start, so two calls give the
#'   same result), for data with outliers that would inflate the sample
#'   covariance. It needs the package robustbase. It fails when more than
#'   half of the rows lie on a hyperplane.
#'
#' The result is the inverse of the estimate as `solve()` gives it, with the
#' lower triangle copied from the upper one (the only part the distance
#' functions read), so it is exactly symmetric.
#'
#' A covariance matrix that cannot be inverted is an error. When it is
#' singular, the error names the columns to blame: those constant (within
#' every group, for `"pooled"`) and those that are linear combinations of the
#' columns before them (of two equal columns, the second), found by the
#' pivoted QR decomposition of the centred data (less the group means, for
#' `"pooled"`) with the tolerance of [lm()], `1e-7`. A covariance is taken as
#' singular when `solve()` refuses it or when some column has all but a
#' fraction \eqn{10^{-14}} of its variance explained by the others.
#'
#' Missing values in `data` or `group` are an error: drop the incomplete
#' rows first (and the same entries of `group`). The default `sigma_inv` of
#' the distance functions fails in the same way, with the same explanations.
#'
#' @param data A numeric matrix, a data frame (see Data columns) or a numeric
#'   vector (one column); one observation per row, the columns those of the
#'   data the distances will be measured on.
#' @param group For `method = "pooled"` only: the group of each row of `data`,
#'   a factor, character, numeric or logical vector of length `nrow(data)`.
#' @param method The estimate: `"sample"` (the default), `"pooled"` or `"mcd"`.
#' @return A symmetric double matrix with one row and one column per column
#'   of `data`, named after the columns of `data` when they have names.
#' @seealso [maha_dist()], [maha_radius()], [maha_dist_b()], [maha_dist_c()].
#' @examples
#' x <- as.matrix(iris[, 1:4])
#' identical(maha_dist(x, k = 2), maha_dist(x, sigma_inv = maha_sigma_inv(x), k = 2))
#'
#' # distances on the scale of the spread within a species
#' within <- maha_sigma_inv(x, iris$Species, method = "pooled")
#' maha_dist_b(x, cbind(1:3, 51:53), within)
#'
#' # neighbours under a covariance that outlying rows cannot inflate
#' if (requireNamespace("robustbase", quietly = TRUE)) {
#'   robust <- maha_sigma_inv(x, method = "mcd")
#'   maha_dist(x[1:3, ], x, robust, k = 3)
#' }
#' @template data-columns
#' @export
maha_sigma_inv <- function(data, group = NULL,
                           method = c("sample", "pooled", "mcd")) {
  method <- covariance_method(method)
  data <- data_matrix(data, "data")
  codes <- group_codes(group, nrow(data), method)
  if (nrow(data) < 2L) stop_arg("`data` must have at least two rows")
  check_data_values(data, grouped = method == "pooled")
  switch(method,
    sample = sample_inverse(data, estimate_about("the covariance matrix of `data`")),
    pooled = pooled_inverse(data, codes),
    mcd = mcd_inverse(data))
}

covariance_method <- function(method) {
  methods <- c("sample", "pooled", "mcd")
  if (identical(method, methods)) return("sample")
  chosen <- if (is.character(method) && length(method) == 1L) pmatch(method, methods)
  if (length(chosen) == 0L || is.na(chosen)) {
    given <- if (is.character(method) && length(method) == 1L) sprintf(", not \"%s\"", method)
             else ""
    stop_arg("`method` must be one of \"sample\", \"pooled\" or \"mcd\"%s", given)
  }
  methods[chosen]
}

# The groups of the rows as codes 1, 2, ... in order of first appearance
# (one group for every method but "pooled").
group_codes <- function(group, n, method) {
  if (method != "pooled") {
    if (!is.null(group)) stop_arg("`group` is used only by method \"pooled\"")
    return(rep(1L, n))
  }
  if (is.null(group)) stop_arg("method \"pooled\" needs `group`, the group of each row of `data`")
  if (!(is.factor(group) || is.character(group) || is.numeric(group) ||
        is.logical(group)) || !is.null(dim(group))) {
    stop_arg("`group` must be a factor, character, numeric or logical vector")
  }
  if (length(group) != n) {
    stop_arg("`group` must have one entry per row of `data` (%d), not %d", n, length(group))
  }
  if (anyNA(group)) {
    stop_arg("`group` has missing values (the first at row %d): give every row a group or drop the rows without one",
             which(is.na(group))[1])
  }
  match(group, unique(group))
}

# What the messages about one estimate say: `what` names the matrix, `lead`
# opens them, `advice` closes the one about singular columns, `constant` says
# what a column without variance is.
estimate_about <- function(what, lead = "", advice = "drop them",
                           constant = "constant") {
  list(what = what, lead = lead, advice = advice, constant = constant)
}

check_data_values <- function(data, grouped) {
  drop_rows <- "drop the rows that have them"
  if (grouped) {
    drop_rows <- paste0(drop_rows, ", and the same entries of `group`")
    check_estimable(data, "data", drop_rows, drop_rows)
  } else {
    check_estimable(data, "data", paste(
      drop_rows, "(for instance maha_sigma_inv(na.omit(data)))"), drop_rows)
  }
}

# `remedy` says what to do about missing values, `otherwise` about infinite ones.
check_estimable <- function(data, arg, remedy, otherwise) {
  if (anyNA(data)) {
    stop_arg("`%s` has missing values, so its covariance cannot be estimated: %s",
             arg, remedy)
  }
  if (any(is.infinite(data))) {
    stop_arg("`%s` has infinite values, so its covariance cannot be estimated: %s",
             arg, otherwise)
  }
}

sample_inverse <- function(data, about, arg = "data") {
  if (nrow(data) <= ncol(data)) {
    stop_arg("%s%s is singular, as `%s` has %d rows for %d columns (at least %d are needed)",
             about$lead, about$what, arg, nrow(data), ncol(data), ncol(data) + 1L)
  }
  checked_inverse(stats::cov(data), data, rep(1L, nrow(data)), about)
}

pooled_inverse <- function(data, codes) {
  about <- estimate_about("the pooled within-group covariance matrix of `data`",
                          constant = "constant within every group")
  groups <- max(codes)
  if (nrow(data) - groups < max(1L, ncol(data))) {
    stop_arg("%s is singular, as `data` has %d rows in %d groups for %d columns (the rows less the groups must be at least %d)",
             about$what, nrow(data), groups, ncol(data), max(1L, ncol(data)))
  }
  checked_inverse(pooled_covariance(data, codes), data, codes, about)
}

pooled_covariance <- function(data, codes) {
  total <- matrix(0, ncol(data), ncol(data))
  for (rows in split(seq_len(nrow(data)), codes)) {
    if (length(rows) > 1L) {
      total <- total + (length(rows) - 1L) * stats::cov(data[rows, , drop = FALSE])
    }
  }
  total / (nrow(data) - max(codes))
}

mcd_inverse <- function(data) {
  need_package("robustbase", "method \"mcd\"")
  # a singular sample covariance makes every estimate singular: name the columns
  sample <- sample_inverse(data, estimate_about("the covariance matrix of `data`"))
  if (ncol(data) == 0L) return(sample)
  about <- estimate_about("the MCD covariance matrix of `data`")
  storage.mode(data) <- "double"
  fit <- tryCatch(robustbase::covMcd(data, nsamp = "deterministic"),
                  error = function(e) {
                    stop_arg("%s cannot be computed: robustbase::covMcd() says \"%s\"",
                             about$what, conditionMessage(e))
                  })
  checked_inverse(fit$cov, data, NULL, about)
}

need_package <- function(package, purpose) {
  if (!requireNamespace(package, quietly = TRUE)) {
    stop_arg("%s needs the package %s: install it with install.packages(\"%s\")",
             purpose, package, package)
  }
}

# The inverse of `covariance`, estimated from the rows of `data` within the
# groups `codes`, or an error that says why it has none. `codes` NULL: no
# columns to blame beyond what the sample covariance showed.
checked_inverse <- function(covariance, data, codes, about) {
  inverse <- if (ncol(data) == 0L) matrix(numeric(0), 0L, 0L)
             else tryCatch(solve(covariance), error = function(e) e)
  solved <- !inherits(inverse, "error")
  # each column's 1 / (1 - R^2) on the others: 1 or more, huge when singular
  inflation <- if (solved) diag(covariance) * diag(inverse)
  if (!solved || !isTRUE(all(inflation > 0 & inflation < 1e14))) {
    if (!is.null(codes)) refuse_singular(singular_columns(data, codes), data, about)
    if (!solved) {
      stop_arg("%s%s cannot be inverted (%s): if its columns differ greatly in scale, rescale them",
               about$lead, about$what, conditionMessage(inverse))
    }
    if (!isTRUE(all(inflation > 0))) {
      stop_arg("%s%s cannot be inverted: its inverse is not positive definite",
               about$lead, about$what)
    }
  }
  inverse[lower.tri(inverse)] <- t(inverse)[lower.tri(inverse)]
  names <- colnames(data)
  dimnames(inverse) <- if (!is.null(names)) list(names, names)
  inverse
}

# Columns constant within every group, and columns that the pivoted QR
# decomposition of the data less their group means finds to be linear
# combinations of the columns before them (LINPACK's limited pivoting moves
# them to the end, in their order).
singular_columns <- function(data, codes) {
  first <- match(codes, codes)
  constant <- which(colSums(data != data[first, , drop = FALSE]) == 0)
  varying <- setdiff(seq_len(ncol(data)), constant)
  values <- data[, varying, drop = FALSE]
  storage.mode(values) <- "double"
  means <- rowsum(values, codes) / tabulate(codes)
  decomposition <- qr(values - means[codes, , drop = FALSE], tol = 1e-7, LAPACK = FALSE)
  beyond_rank <- decomposition$pivot[-seq_len(decomposition$rank)]
  list(constant = constant, dependent = sort(varying[beyond_rank]))
}

refuse_singular <- function(columns, data, about) {
  parts <- c(
    if (length(columns$constant) > 0L) {
      sprintf("column(s) %s are %s", column_labels(columns$constant, data), about$constant)
    },
    if (length(columns$dependent) > 0L) {
      sprintf("column(s) %s are linear combinations of the others",
              column_labels(columns$dependent, data))
    })
  if (length(parts) > 0L) {
    stop_arg("%s%s is singular: %s; %s", about$lead, about$what,
             paste(parts, collapse = " and "), about$advice)
  }
}

column_labels <- function(columns, data) {
  names <- colnames(data)[columns]
  labels <- as.character(columns)
  if (!is.null(names)) {
    named <- !is.na(names) & nzchar(names)
    labels[named] <- sprintf("'%s'", names[named])
  }
  paste(labels, collapse = ", ")
}
