# `make demo`: installs what is missing, builds, and runs tools/kvx/demo.sh on
# the build folder. Included by the top-level Makefile, which defines BUILD
# and the build target.
demo: build
	@tools/kvx/demo.sh $(BUILD)
