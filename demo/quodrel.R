# Quodrel on data that ship with R: squared Mahalanobis distances between
# cars in mtcars and between flowers in iris.
library(Quodrel)

## Nearest neighbours: for each car, the three most similar other cars by
## fuel use, power, weight and quarter-mile time, accounting for how these
## vary together.
cars <- mtcars[, c("mpg", "hp", "wt", "qsec")]
sigma_inv <- solve(cov(cars))
nn <- maha_dist(cars, cars, sigma_inv, k = 4)   # the first is the car itself
similar <- matrix(rownames(cars)[nn$positions[, 2:4]], ncol = 3,
                  dimnames = list(rownames(cars), c("1st", "2nd", "3rd")))
head(similar, 8)
round(head(nn$distances[, 2:4], 8), 2)           # squared distances

## Paired distances within one matrix: how far each Mazda is from each
## Mercedes in the data.
mazda <- grep("^Mazda", rownames(cars))
merc <- grep("^Merc", rownames(cars))
pairs <- expand.grid(mazda = mazda, merc = merc)
d <- maha_dist_b(cars, pairs, sigma_inv)
data.frame(mazda = rownames(cars)[pairs$mazda], merc = rownames(cars)[pairs$merc],
           squared_distance = round(d[, 1], 2))

## The same as stats::mahalanobis() on the row differences, but without
## building the differences.
all.equal(d[, 1], unname(mahalanobis(as.matrix(cars[pairs$mazda, ] - cars[pairs$merc, ]),
                                     0, sigma_inv, inverted = TRUE)))

## Matching across two matrices: pair every manual car with its nearest
## automatic car, then measure the matched pairs with maha_dist_c().
manual <- cars[mtcars$am == 1, ]
automatic <- cars[mtcars$am == 0, ]
match <- maha_dist(manual, automatic, sigma_inv, k = 1)
matched <- cbind(seq_len(nrow(manual)), match$positions[, 1])
data.frame(manual = rownames(manual), automatic = rownames(automatic)[matched[, 2]],
           squared_distance = round(maha_dist_c(manual, automatic, matched,
                                                sigma_inv)[, 1], 2))

## Ties: flower 143 of iris repeats flower 102. By default ("distinct")
## each distance is listed once, with its lowest-numbered row, so 143 finds
## 102 and then other flowers; ties = "all" lists every row, as matching
## wants: two identical controls are two valid matches.
flowers <- as.matrix(iris[, 1:4])
maha_dist(flowers[143, , drop = FALSE], flowers, k = 3)$positions
maha_dist(flowers[143, , drop = FALSE], flowers, k = 3, ties = "all")$positions

## Outlier screening in iris: distance of each flower to its species' own
## nearest neighbours, relative to the species' spread.
setosa <- as.matrix(iris[iris$Species == "setosa", 1:4])
knn <- maha_dist(setosa, setosa, solve(cov(setosa)), k = 6)
score <- rowMeans(knn$distances[, -1])
head(sort(setNames(score, rownames(setosa)), decreasing = TRUE), 3)
