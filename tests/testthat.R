library(testthat)
library(Quillmere)

test_check("Quillmere")
