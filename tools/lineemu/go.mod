module peerexit/tools/lineemu

go 1.23
