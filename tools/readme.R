# Runs the R code blocks of README.md (those fenced ```r) in order, in one
# fresh R session, as a reader who pastes them one after another would.
# The option quodrel_readme_small = TRUE makes the long examples small (the
# README's blocks read getOption("quodrel_readme_small", FALSE) for their
# sizes). A block written for other machines (a cluster, a scheduler) is
# marked by the line <!-- not run: REASON --> just before its fence and is
# left out.
#   Rscript tools/readme.R LIBRARY [README]
args <- commandArgs(trailingOnly = TRUE)
library_dir <- normalizePath(args[1])
readme <- if (length(args) >= 2L) args[2] else {
  file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
            "..", "README.md")
}

# The ```r blocks of a markdown file: their code and first line numbers.
r_blocks <- function(lines) {
  fences <- grep("^```", lines)
  if (length(fences) %% 2L) stop("README.md has an unclosed code block")
  opens <- fences[c(TRUE, FALSE)]
  closes <- fences[c(FALSE, TRUE)]
  is_r <- grepl("^```r\\s*$", lines[opens])
  not_run <- opens > 1L & grepl("^<!-- not run:", lines[pmax(opens - 1L, 1L)])
  keep <- which(is_r & !not_run)
  lapply(keep, function(i) {
    list(line = opens[i] + 1L, code = lines[seq_len(closes[i] - opens[i] - 1L) + opens[i]])
  })
}

blocks <- r_blocks(readLines(readme))
if (length(blocks) == 0L) stop("no ```r blocks in ", readme)
script <- tempfile(fileext = ".R")
on.exit(unlink(script))
writeLines(c(
  "options(quodrel_readme_small = TRUE, warn = 1)",
  unlist(lapply(blocks, function(b) c(
    sprintf("message('-- README.md line %d')", b$line), b$code)))),
  script)
# A fresh session: R's own library paths after the one under test, so that
# the README's library(Quodrel) (and any future worker) finds this build.
status <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                  env = paste0("R_LIBS=", library_dir))
cat(sprintf("README: %d R blocks %s\n", length(blocks),
            if (status == 0L) "ran in order without an error"
            else "did not all run: the last \"-- README.md line\" above is the block that failed"))
quit(status = if (status == 0L) 0 else 1)
