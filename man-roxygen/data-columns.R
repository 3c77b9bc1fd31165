#' @section Data columns:
#' The data arguments take a numeric matrix, a data frame or a numeric
#' vector (one column). Integer columns are taken as numbers and logical
#' columns as 0 (`FALSE`) and 1 (`TRUE`), without a message. A factor or
#' character column is an error that names it: drop it, or code it as
#' numbers first, for instance with `model.matrix(~ Species - 1, iris)`,
#' which makes one 0/1 column per level.
