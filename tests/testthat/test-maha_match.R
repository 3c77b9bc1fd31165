# Greedy matching against the plain greedy walk over all distances
# (ref_match in helper-quodrel.R), bit for bit.

# Tie-heavy data: small integers, so that many treated rows share their
# nearest controls and many controls lie at the same distance; duplicate
# rows in both sets; as many treated rows as controls can serve, so that the
# walk runs out of candidates and searches again.
match_fixture <- function(nt = 60, nc = 90, p = 2, seed = 1) {
  set.seed(seed)
  treated <- matrix(sample(0:3, nt * p, TRUE), ncol = p)
  controls <- matrix(sample(0:3, nc * p, TRUE), ncol = p)
  treated[nt, ] <- treated[1, ]
  controls[2, ] <- controls[1, ]
  list(treated = treated, controls = controls,
       sigma_inv = maha_sigma_inv(rbind(treated, controls),
                                  rep(1:2, c(nt, nc)), "pooled"),
       treated_group = rep_len(c("a", "b", "c"), nt),
       control_group = factor(rep_len(c("b", "a", "d"), nc)))
}

# The turns of each order, as the reference takes them; "random" under a
# seed set just before the call.
reference_turns <- function(order, n) {
  if (identical(order, "closest")) return("closest")
  if (identical(order, "data")) return(seq_len(n))
  if (identical(order, "random")) { set.seed(7); return(sample.int(n)) }
  base::order(order, seq_len(n))
}

test_that("maha_match is the plain greedy walk under every order, ratio, caliper and strata", {
  f <- match_fixture()
  nt <- nrow(f$treated)
  priority <- rep_len(c(3, 1, 2, 1), nt)  # ties in priority go by row
  cases <- expand.grid(order = c("data", "random", "priority", "closest"),
                       ratio = 1:3, caliper = c(Inf, 1.5), strata = c(FALSE, TRUE),
                       replace = c(FALSE, TRUE), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    order <- if (cs$order == "priority") priority else cs$order
    groups <- if (cs$strata) f[c("treated_group", "control_group")] else list()
    info <- paste(names(cs), cs, collapse = ", ")
    expected <- do.call(ref_match, c(list(f$treated, f$controls, f$sigma_inv,
                                          ratio = cs$ratio, replace = cs$replace,
                                          turns = reference_turns(order, nt),
                                          max_dist = cs$caliper), groups))
    for (threads in c(1L, 3L)) {
      set.seed(7)
      got <- do.call(maha_match, c(list(f$treated, f$controls, f$sigma_inv,
                                        ratio = cs$ratio, replace = cs$replace,
                                        order = order, max_dist = cs$caliper,
                                        n_threads = threads), groups))
      expect_identical(got, expected, info = paste(info, "threads", threads))
    }
  }
})

test_that("maha_match gives the same matches for every block size, kernel path and data layout", {
  f <- match_fixture(nt = 150, nc = 200, p = 3, seed = 2)
  f$treated[5, 2] <- NA   # a treated row with a missing value matches nothing
  f$controls[c(3, 40), 1] <- NA  # nor does such a control
  f$treated <- round(f$treated + rnorm(length(f$treated), sd = 0.3), 1)
  sigma_inv <- maha_sigma_inv(na.omit(rbind(f$treated, f$controls)),
                              rep(1:2, c(149, 198)), "pooled")
  f$controls[7, 3] <- Inf  # at an infinite distance from every treated row
  for (order in list("data", "closest", -seq_len(150))) {
    expected <- ref_match(f$treated, f$controls, sigma_inv, ratio = 2,
                          turns = reference_turns(order, 150))
    expect_false(5L %in% expected$treated)
    expect_false(any(c(3L, 40L) %in% expected$control))
    expect_same_paths(expected, function(n) {
      old <- options(Quodrel.block_rows = 7)
      on.exit(options(old))
      maha_match(f$treated, f$controls, sigma_inv, ratio = 2, order = order,
                 n_threads = n)
    }, info = paste(order[1]), threads = c(1L, 3L), many = FALSE)
    expect_identical(maha_match(as.data.frame(f$treated), as.data.frame(f$controls),
                                sigma_inv, ratio = 2, order = order), expected)
  }
})

# Beyond a few columns the rows that run out of candidates are searched
# again in batches against the free controls, not through a tree of them.
test_that("maha_match is the plain greedy walk at many columns too", {
  f <- match_fixture(nt = 80, nc = 100, p = 9, seed = 8)
  f$treated[] <- f$treated %% 2
  f$controls[] <- f$controls %% 2
  f$sigma_inv <- diag(9)
  cases <- expand.grid(order = c("data", "closest", "priority"), ratio = c(1L, 3L),
                       caliper = c(Inf, 3), strata = c(FALSE, TRUE),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    order <- if (cs$order == "priority") rep_len(c(2, 1), 80) else cs$order
    groups <- if (cs$strata) f[c("treated_group", "control_group")] else list()
    expected <- do.call(ref_match, c(list(f$treated, f$controls, f$sigma_inv,
                                          ratio = cs$ratio, max_dist = cs$caliper,
                                          turns = reference_turns(order, 80)), groups))
    got <- do.call(maha_match, c(list(f$treated, f$controls, f$sigma_inv,
                                      ratio = cs$ratio, max_dist = cs$caliper,
                                      order = order, n_threads = 2L), groups))
    expect_identical(got, expected, info = paste(names(cs), cs, collapse = ", "))
  }
})

test_that("the default sigma_inv is the pooled within-group covariance of the two sets", {
  f <- match_fixture(seed = 3)
  f$controls[4, 1] <- NA
  usable <- rbind(f$treated, f$controls[-4, ])
  pooled <- maha_sigma_inv(usable, rep(1:2, c(60, 89)), "pooled")
  expect_identical(maha_match(f$treated, f$controls, ratio = 2),
                   maha_match(f$treated, f$controls, pooled, ratio = 2))
})

test_that("with replacement maha_match lists the ratio nearest controls under ties \"all\"", {
  f <- match_fixture(seed = 4)
  nn <- maha_dist(f$treated, f$controls, f$sigma_inv, k = 3, ties = "all",
                  x_group = f$treated_group, y_group = f$control_group,
                  max_dist = 2)
  m <- maha_match(f$treated, f$controls, f$sigma_inv, ratio = 3, replace = TRUE,
                  treated_group = f$treated_group, control_group = f$control_group,
                  max_dist = 2)
  filled <- nn$positions > 0
  expect_identical(nrow(m), sum(filled))
  expect_identical(as.double(m$control), nn$positions[cbind(m$treated, m$round)])
  expect_identical(m$distance, nn$distances[cbind(m$treated, m$round)])
})

test_that("order = \"random\" draws sample.int(nrow(treated)) and nothing else", {
  f <- match_fixture(seed = 5)
  set.seed(11)
  a <- maha_match(f$treated, f$controls, f$sigma_inv, order = "random")
  after <- runif(1)
  set.seed(11)
  turns <- sample.int(nrow(f$treated))
  expect_identical(runif(1), after)
  expect_identical(a, maha_match(f$treated, f$controls, f$sigma_inv,
                                 order = order(turns)))
})

test_that("a matching with no match is a data frame with no rows and the four columns", {
  f <- match_fixture(seed = 6)
  m <- maha_match(f$treated + 100, f$controls, f$sigma_inv, max_dist = 1)
  expect_identical(m, data.frame(treated = integer(0), control = integer(0),
                                 distance = numeric(0), round = integer(0)))
  m <- maha_match(f$treated, f$controls, f$sigma_inv,
                  treated_group = rep("x", 60), control_group = rep("y", 90))
  expect_identical(nrow(m), 0L)
  expect_identical(names(m), c("treated", "control", "distance", "round"))
})

test_that("maha_match refuses bad input with errors that name the argument", {
  t <- matrix(1:6, 3)
  c <- matrix(c(1, 4, 2, 5, 3, 7, 1, 2), 4)
  s <- diag(2)
  cases <- list(
    list(quote(maha_match(t, c, s, ratio = 0)), "`ratio` must be a single whole number"),
    list(quote(maha_match(t, c, s, ratio = 1.5)), "`ratio` must be a single whole number"),
    list(quote(maha_match(t, c, s, ratio = NA)), "`ratio` must be a single whole number"),
    list(quote(maha_match(t, c, s, replace = NA)), "`replace` must be TRUE or FALSE"),
    list(quote(maha_match(t, c, s, order = "largest")), "`order` must be"),
    list(quote(maha_match(t, c, s, order = 1:2)), "one priority per row of `treated` \\(3\\)"),
    list(quote(maha_match(t, c, s, order = c(1, NA, 2))), "without missing values"),
    list(quote(maha_match(t, c, s, order = TRUE)), "`order` must be"),
    list(quote(maha_match(t, c, s, treated_group = 1:2, control_group = 1:4)),
         "`treated_group` must be a vector .* per row of `treated` \\(3\\)"),
    list(quote(maha_match(t, c, s, treated_group = 1:3, control_group = 1:3)),
         "`control_group` must be a vector .* per row of `controls` \\(4\\)"),
    list(quote(maha_match(t, c, s, treated_group = 1:3)), "must be given together"),
    list(quote(maha_match(t, cbind(c, 1), s)),
         "`controls` must have the same number of columns as `treated` \\(2\\), not 3"),
    list(quote(maha_match(t[0, ], c, s)), "`treated` must have at least one row"),
    list(quote(maha_match(t, c[0, ], s)), "`controls` must have at least one row"),
    list(quote(maha_match(t, c, s, max_dist = -1)), "`max_dist` must be"),
    list(quote(maha_match(t, c, diag(3))), "`sigma_inv` must be a 2 x 2 matrix"),
    list(quote(maha_match(t[1, , drop = FALSE], c[1, , drop = FALSE])),
         "`sigma_inv` must be given: the default"),
    list(quote(maha_match("a", c, s)), "`treated` must be a numeric"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})

# MatchIt's nearest-neighbour Mahalanobis matching (method = "nearest",
# distance = "mahalanobis", m.order "data", rounds of one control each) on
# its lalonde data, race as two indicators. MatchIt computes its distances
# in its own way: where two controls lie at exactly the same distance from a
# treated row, its rounding may order them the other way round.
test_that("maha_match takes MatchIt's matches, but for exact ties of computed distances", {
  skip_if_not_installed("MatchIt")
  data("lalonde", package = "MatchIt", envir = environment())
  lalonde$black <- as.integer(lalonde$race == "black")
  lalonde$hispan <- as.integer(lalonde$race == "hispan")
  formula <- treat ~ age + educ + black + hispan + married + nodegree + re74 + re75
  covariates <- as.matrix(lalonde[, all.vars(formula)[-1]])
  treated <- lalonde$treat == 1
  their_matches <- function(fit) {
    m <- fit$match.matrix
    pairs <- data.frame(treated = rep(match(rownames(m), rownames(lalonde)[treated]), ncol(m)),
                        control = match(c(m), rownames(lalonde)[!treated]),
                        round = rep(seq_len(ncol(m)), each = nrow(m)))
    pairs <- pairs[!is.na(pairs$control), ]
    pairs <- pairs[order(pairs$treated, pairs$round), ]
    rownames(pairs) <- NULL
    pairs
  }
  ours <- function(m) { m$distance <- NULL; m }
  for (ratio in 1:3) {
    within <- suppressWarnings(MatchIt::matchit(formula, data = lalonde,
      method = "nearest", distance = "mahalanobis", ratio = ratio, exact = ~ married))
    expect_identical(ours(maha_match(covariates[treated, ], covariates[!treated, ],
                                     ratio = ratio,
                                     treated_group = lalonde$married[treated],
                                     control_group = lalonde$married[!treated])),
                     their_matches(within), info = paste("exact, ratio", ratio))
    fit <- suppressWarnings(MatchIt::matchit(formula, data = lalonde,
      method = "nearest", distance = "mahalanobis", ratio = ratio))
    # MatchIt follows the rule on its own distances ...
    d <- MatchIt::mahalanobis_dist(formula, data = lalonde)
    expect_identical(ours(ref_match_distances(unclass(d), ratio)), their_matches(fit),
                     info = paste("ratio", ratio))
    # ... and parts from these matches first where two controls tie exactly
    # here: treated row 89 (age 21) is as far from control 383 (age 19) as
    # from control 407 (age 23), here to the bit, in MatchIt's distances
    # not; this row takes 383, MatchIt's 407
    here <- maha_match(covariates[treated, ], covariates[!treated, ], ratio = ratio)
    theirs <- their_matches(fit)
    turn <- order(here$round, here$treated)
    first <- turn[which(here$control[turn] != theirs$control[turn])[1]]
    expect_identical(c(here$treated[first], here$control[first], theirs$control[first]),
                     c(89L, 383L, 407L))
    sigma_inv <- maha_sigma_inv(covariates, treated, "pooled")
    expect_identical(diff(c(maha_dist_c(covariates[treated, ], covariates[!treated, ],
                                      cbind(89, c(383, 407)), sigma_inv))), 0)
    expect_true(d[89, 407] < d[89, 383])
  }
})
