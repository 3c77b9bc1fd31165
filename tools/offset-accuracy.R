# The accuracy of the distances on data far from the origin: the largest
# relative error, over pairs and neighbours, against the quadratic form of
# the exact row differences (the rows of each set lie within a factor of two
# of each other column by column, so their differences are exact).
#   Rscript offset-accuracy.R [LIBRARY]
args <- commandArgs(trailingOnly = TRUE)
if (length(args) > 0L) .libPaths(c(args[1], .libPaths()))
library(Quodrel)
exact <- function(a, b, s) mahalanobis(a - b, 0, s, inverted = TRUE)
rel <- function(got, want) max(abs(got - want) / want)
sets <- local({
  set.seed(1)
  n <- 3000
  list(
    events = cbind(1.7e9 + sort(runif(n, 0, 3600)), rnorm(n, 50, 10)),
    utm = cbind(4.5e5 + runif(n, 0, 2e4), 5.3e6 + runif(n, 0, 2e4), rnorm(n, 300, 40)),
    minus2e8 = cbind(-2e8 - runif(n, 0, 1000), rnorm(n), rnorm(n)))
})
rows <- list()
for (name in names(sets)) {
  x <- sets[[name]]
  s <- solve(cov(x))
  n <- nrow(x)
  set.seed(2)
  pairs <- cbind(sample(n, 2000, TRUE), sample(n, 2000, TRUE))
  pairs <- pairs[pairs[, 1] != pairs[, 2], ]
  b <- rel(maha_dist_b(x, pairs, s)[, 1], exact(x[pairs[, 1], ], x[pairs[, 2], ], s))
  q <- x[1:1000, ]; y <- x[1001:n, ]
  cpairs <- cbind(sample(1000, 2000, TRUE), sample(n - 1000, 2000, TRUE))
  cc <- rel(maha_dist_c(q, y, cpairs, s)[, 1], exact(q[cpairs[, 1], ], y[cpairs[, 2], ], s))
  nn <- maha_dist(q, y, s, k = 3)
  d <- c(nn$distances); pos <- c(nn$positions)
  kq <- rep(seq_len(1000), 3)
  nd <- rel(d, exact(q[kq, ], y[pos, ], s))
  r <- maha_radius(q, y, radius = 0.05, sigma_inv = s)
  rd <- rel(r$distance, exact(q[r$query, ], y[r$row, ], s))
  rows[[name]] <- data.frame(set = name, maha_dist_b = b, maha_dist_c = cc,
                             maha_dist = nd, maha_radius = rd)
}
out <- do.call(rbind, rows)
smallest <- maha_dist_b(1.7e9 + c(0, 1, 3600), cbind(1, 2), sigma_inv = 1 / var(c(0, 1, 3600)))
cat(sprintf("smallest case: %.17g (exact %.17g)\n", smallest, 1 / var(c(0, 1, 3600))))
print(format(out, digits = 3), row.names = FALSE)
