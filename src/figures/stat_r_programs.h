// The R program that draws the statistics plots, stored in the executable:
// `plot.R` and its helper `stat_academic.R` (src/figures/stat_r/), written
// unchanged into every plot's work folder and run there by the Rscript of the
// "stat-r" runtime folder.
//
// Command line: plot.R KIND FORMAT X Y LANG [export], in the work folder that
// holds data.txt and options.tsv. It writes preview.png, plot.pdf, plot.svg
// (export.png when asked), figure-report.md, engine.txt and warnings.txt,
// prints the plotted and omitted row counts, or ends with exit status 1 and
// one upper-case error code on standard error.
#pragma once

#include <string_view>

namespace zelqa::figures {

// The text of plot.R.
std::string_view stat_plot_program();
// The text of stat_academic.R (pca, correlation, paired, roc, forest, ridge,
// upset), which plot.R loads from its own folder.
std::string_view stat_academic_program();

}  // namespace zelqa::figures
