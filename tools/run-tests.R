# Runs the testthat suite against an installed copy of Quodrel and writes the
# numbers of passed and failed tests to a file.
#   Rscript run-tests.R LIBRARY TEST_DIR COUNTS_FILE
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(args[1], .libPaths()))
library(testthat)
library(Quodrel)
results <- as.data.frame(test_dir(args[2], package = "Quodrel",
                                  load_package = "installed",
                                  reporter = "summary",
                                  stop_on_failure = FALSE))
failed <- sum(results$failed > 0 | results$error)
skipped <- sum(results$skipped & !(results$failed > 0 | results$error))
passed <- nrow(results) - failed - skipped
writeLines(paste(passed, failed), args[3])
cat(sprintf("%s build: %d tests ok, %d failing, %d skipped\n",
            sub("^lib-", "", basename(args[1])), passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0)
