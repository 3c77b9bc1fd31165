# Argument preparation shared by the exported functions. The native routines
# take plain matrices and single integers; these helpers accept what R users
# pass (data frames, vectors, integer or logical data) and turn what the
# routines cannot take into clear R errors naming the argument.

stop_arg <- function(...) stop(sprintf(...), call. = FALSE)

# Logical columns are taken as 0 and 1; anything else that is not numeric
# (a factor, text) is refused with what to do about it.
data_matrix <- function(x, arg) {
  if (is.data.frame(x)) {
    usable <- vapply(x, function(col) is.numeric(col) || is.logical(col),
                     logical(1))
    if (!all(usable)) {
      column <- names(x)[!usable][1]
      stop_arg(paste("`%s` must have only numeric or logical columns; column '%s' is %s:",
                     "drop it, or code it as numbers first (model.matrix(~ %s - 1, %s)",
                     "makes one 0/1 column per level of a factor)"),
               arg, column, class(x[[column]])[1], column, arg)
    }
    x <- if (ncol(x) == 0L) matrix(numeric(0), nrow(x), 0L) else as.matrix(x)
  } else if (is.null(dim(x)) && is.atomic(x) && !is.null(x)) {
    x <- matrix(x, ncol = 1L)
  }
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x))) {
    stop_arg("`%s` must be a numeric matrix, data frame or vector", arg)
  }
  x
}

# The weight matrix as the routines get it: p x p, finite and exactly
# symmetric (the lower triangle copied from the upper one, which alone the
# factorisation reads), so the native code never prints its own warning.
# A matrix the user gave that is not symmetric up to rounding gets an R
# warning, which can be silenced: only its upper triangle is used, as
# always, while the quadratic form (a - b) sigma_inv (a - b)' would be that
# of its symmetric part.
weight_matrix <- function(sigma_inv, p, given = TRUE) {
  sigma_inv <- data_matrix(sigma_inv, "sigma_inv")
  if (nrow(sigma_inv) != p || ncol(sigma_inv) != p) {
    stop_arg("`sigma_inv` must be a %d x %d matrix to match the %d columns of the data, not %d x %d",
             p, p, p, nrow(sigma_inv), ncol(sigma_inv))
  }
  if (!all(is.finite(sigma_inv))) {
    stop_arg("`sigma_inv` must be symmetric positive definite; it has missing or infinite entries")
  }
  if (given) check_symmetric(sigma_inv)
  lower <- lower.tri(sigma_inv)
  sigma_inv[lower] <- t(sigma_inv)[lower]
  sigma_inv
}

# Asymmetry up to about half the digits of the largest entry is taken as
# rounding (an inverse computed by solve() is symmetric only that far).
check_symmetric <- function(sigma_inv) {
  gap <- abs(sigma_inv - t(sigma_inv))
  if (length(gap) == 0L ||
      max(gap) <= sqrt(.Machine$double.eps) * max(abs(sigma_inv))) return()
  at <- which(gap == max(gap), arr.ind = TRUE)[1, ]
  warning(sprintf(paste("`sigma_inv` is not symmetric: [%d, %d] is %s but [%d, %d] is %s;",
                        "only its upper triangle is used (pass",
                        "(sigma_inv + t(sigma_inv)) / 2 for the quadratic form of the matrix itself)"),
                  at[1], at[2], format(sigma_inv[at[1], at[2]]),
                  at[2], at[1], format(sigma_inv[at[2], at[1]])),
          call. = FALSE)
}

# Query rows `x`, reference rows `y` and the weight matrix (by default the
# inverse covariance of `y`), ready for a routine. With `takes_index`, `y`
# may be a maha_index (R/maha_index.R): y is then its whitened rows, and
# `index` the index itself.
query_and_reference <- function(x, y, sigma_inv, takes_index = FALSE) {
  x <- data_matrix(x, "x")
  if (inherits(y, "maha_index")) {
    if (!takes_index) stop_arg("`y` must be a numeric matrix here, not a maha_index")
    return(index_reference(x, y, sigma_inv, "y"))
  }
  y <- data_matrix(y, "y")
  if (ncol(x) != ncol(y)) {
    stop_arg("`x` and `y` must have the same number of columns (%d and %d)",
             ncol(x), ncol(y))
  }
  list(x = x, y = y, sigma_inv = weights_for(sigma_inv, y, "y"))
}

# sigma_inv checked against the columns of `data`; by default the inverse
# covariance of `data` (named `arg` in messages).
weights_for <- function(sigma_inv, data, arg) {
  if (!is.null(sigma_inv)) return(weight_matrix(sigma_inv, ncol(data)))
  # an inverse covariance: asymmetric by rounding alone, however far
  weight_matrix(default_weights(data, arg), ncol(data), given = FALSE)
}

# Pair rows name rows by 1-based number: an entry v with 0 < v < n + 1 names
# row trunc(v - 1) + 1, and the routines refuse any other entry as an
# out-of-range error.
# Checking a million pairs in R would cost more than measuring them, so the
# entries are examined only when the routine has refused them, to say which.
pair_matrix <- function(pairs, first = "x", second = "x") {
  pairs <- data_matrix(pairs, "pairs")
  if (nrow(pairs) > 0L && ncol(pairs) < 2L) {
    stop_arg("`pairs` must have two columns (row of `%s`, row of `%s`), not %d",
             first, second, ncol(pairs))
  }
  pairs
}

call_with_pairs <- function(routine_call, pairs, n_first, n_second,
                            first = "x", second = "x") {
  tryCatch(with_weight_check(routine_call), "std::out_of_range" = function(e) {
    check_pair_column(pairs[, 1], 1L, n_first, first)
    check_pair_column(pairs[, 2], 2L, n_second, second)
    stop(e)
  })
}

check_pair_column <- function(entries, column, n, matrix_name) {
  w <- as.double(entries) - 1
  bad <- which(is.na(w) | !(w > -1 & w < n))
  if (length(bad) > 0L) {
    stop_arg("`pairs[%d, %d]` is %s, which names no row of `%s` (it has %d rows)",
             bad[1], column, format(entries[bad[1]]), matrix_name, n)
  }
}

whole_number <- function(value, arg, lowest = -Inf, highest = Inf) {
  if (!is.numeric(value) || length(value) != 1L || is.na(value) ||
      value != trunc(value) || value < lowest || value > highest) {
    stop_arg("`%s` must be a single whole number%s", arg,
             range_text(lowest, highest))
  }
  as.integer(value)
}

# " between 1 and 2147483647", " of at least 0", ...: bounds written out in
# full, never as 2.14748e+09.
range_text <- function(lowest, highest) {
  digits <- function(v) format(v, scientific = FALSE, trim = TRUE)
  if (is.finite(lowest) && is.finite(highest)) {
    sprintf(" between %s and %s", digits(lowest), digits(highest))
  } else if (is.finite(lowest)) {
    sprintf(" of at least %s", digits(lowest))
  } else if (is.finite(highest)) {
    sprintf(" of at most %s", digits(highest))
  } else {
    ""
  }
}

thread_count <- function(n_threads) {
  whole_number(n_threads, "n_threads", lowest = 1, highest = .Machine$integer.max)
}

# The inverse sample covariance of `data` (named `arg` in messages), with
# errors that say what to do when it has none.
default_weights <- function(data, arg) {
  if (nrow(data) < 2L) {
    stop_arg("`sigma_inv` must be given when `%s` has fewer than two rows", arg)
  }
  check_estimable(data, arg, sprintf(
    "pass `sigma_inv` (for instance maha_sigma_inv(na.omit(%s)))", arg),
    "pass `sigma_inv`")
  about <- estimate_about(sprintf("the covariance matrix of `%s`", arg),
                          lead = "`sigma_inv` must be given: ",
                          advice = "drop them or pass `sigma_inv`")
  sample_inverse(data, about, arg)
}

# Runs a routine call, turning the failed factorisation of sigma_inv into a
# message that says what is wrong with the argument.
with_weight_check <- function(routine_call) {
  tryCatch(routine_call, "std::runtime_error" = function(e) {
    if (conditionMessage(e) == "chol(): decomposition failed") {
      stop_arg("`sigma_inv` must be symmetric positive definite (chol(): decomposition failed)")
    }
    stop(e)
  })
}

# The tie rule as the search routine takes it: 0 for "distinct", 1 for "all".
tie_rule <- function(ties) {
  rules <- c("distinct", "all")
  if (identical(ties, rules)) return(0L)
  if (!is.character(ties) || length(ties) != 1L || !ties %in% rules) {
    stop_arg("`ties` must be \"distinct\" or \"all\"")
  }
  match(ties, rules) - 1L
}

# How the reference rows are visited: "auto", "brute" or "tree".
search_method <- function(method) {
  methods <- c("auto", "brute", "tree")
  if (identical(method, methods)) return("auto")
  if (!is.character(method) || length(method) != 1L || !method %in% methods) {
    stop_arg("`method` must be \"auto\", \"brute\" or \"tree\"")
  }
  method
}
