// The reference index of the nearest-neighbour search as R data.
#ifndef QUODREL_REFERENCE_INDEX_H
#define QUODREL_REFERENCE_INDEX_H

#include <RcppArmadillo.h>

#include <cstddef>
#include <string>

#include <quodrel/tree.h>

// The kd-tree over reference rows first .. first + count - 1 of whitened y
// (counted from 0; doubles, as R passes them): a list of plain vectors,
// "reference" (c(first, count)), "values", "rows", "nodes", "boxes" and
// "outside", laid out as tree.h describes.
Rcpp::List reference_index(const Rcpp::NumericMatrix& y, double first,
                           double count, int n_threads);

// A view of an index made by reference_index for the reference rows
// first_row .. first_row + n_rows - 1 of a matrix of p columns, reading its
// vectors in place (they must outlive the view). Throws
// std::invalid_argument unless the index has the expected shape.
quodrel::TreeIndex tree_view(SEXP index, std::size_t p, std::size_t first_row,
                             std::size_t n_rows);

// What is wrong with `index` as the tree of all n_rows rows of a matrix of
// p columns, or "" when a search can read it (tree_view's checks).
std::string reference_index_problem(SEXP index, std::size_t p,
                                    std::size_t n_rows);

#endif
