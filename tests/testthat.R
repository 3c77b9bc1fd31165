library(testthat)
library(Quodrel)

test_check("Quodrel")
