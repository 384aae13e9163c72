// The workflow catalogue's own texts in English, keyed by the exact Chinese
// text the catalogue gives: the steps' names, descriptions and software, the
// notes on their parameters, the labels and help of the parameters a user may
// set, and the input templates' descriptions. The catalogue is written in
// Chinese only; a text not here (a new or reworded one) shows as the
// catalogue gives it. Tool names, flags and file formats stay as they are.
export const catalogTextsEn: Readonly<Record<string, string>> = {
  // Input templates' descriptions.
  '下游差异分析的样本分组：每个样本一行，写明所属分组。': 'Sample groups for the downstream differential analysis: one row per sample, naming its group.',
  '样本配置：samples 为样本名到 r1、r2（输入目录中的读段文件，单端数据省略 r2）、group、condition、group_role、replicate 的映射；groups 为样本到分组的映射（可省略，须与 samples 中的 group 一致）；compare 为 [对照组, 处理组] 的列表。样本还可写 batch（批次）与一个配对列 pair、subject 或 patient（同一受试者的样本取值相同），差异表达把它们纳入设计；只从计数表开始时，r1、r2 可省略，双端与单端样本也可混合。样本名与分组名只能包含字母、数字、点、下划线和连字符；同样内容的 JSON 也可接受。':
    'Sample configuration: samples maps each sample name to r1 and r2 (read files in the input folder; leave out r2 for single-end data), group, condition, group_role and replicate; groups maps samples to groups (optional; it must agree with the groups in samples); compare is the list [control group, treatment group]. A sample may also give batch and one pairing column, pair, subject or patient (the same value for samples of one subject), which the differential expression puts in its design; when the analysis starts from a count table, r1 and r2 may be left out, and single- and paired-end samples may be mixed. Sample and group names may contain only letters, digits, dots, underscores and hyphens. The same content as JSON is accepted too.',
  // Steps' descriptions.
  '各样本做中心对数比（CLR）后计算物种两两之间的 Spearman 相关，P 值用 t 近似，全部物种对做 Benjamini-Hochberg 校正；保留 |r| 与校正 P 值都达到阈值的边，输出边表、节点表与网络图。在少于 3 个样本中出现的物种不参与。':
    'Computes the Spearman correlation of every pair of taxa on the centred log-ratios (CLR) of each sample, with p-values from the t approximation, Benjamini-Hochberg adjusted over all pairs; keeps the edges whose |r| and adjusted p-value both pass the thresholds and writes the edge table, the node table and the network figure. Taxa present in fewer than 3 samples are left out.',
  '读取用户给出的通路丰度表（HUMAnN 的 pathabundance 格式或普通通路表；本系统不运行 HUMAnN），把“通路|物种”的分层行单独列出，按 HUMAnN renorm_table 的做法归一化为相对丰度或 CPM，再按分组比较各通路（两组 Mann-Whitney U，多组 Kruskal-Wallis，Benjamini-Hochberg 校正），输出通路表与前 30 条通路的热图。':
    "Reads the pathway abundance table the user gives (HUMAnN's pathabundance format or a plain pathway table; this system does not run HUMAnN), sets the stratified \"pathway|taxon\" rows apart, normalises to relative abundance or CPM as HUMAnN's renorm_table does, then compares each pathway between the groups (Mann-Whitney U for two groups, Kruskal-Wallis for more, Benjamini-Hochberg adjusted) and writes the pathway table and a heat map of the top 30 pathways.",
  '先按整理丰度表步骤整理计数表，再按 ALDEx2 的方法比较处理组与对照组：每个样本的计数加 0.5 先验做 Dirichlet 蒙特卡洛抽样，逐次做 CLR、Welch t 检验与 Wilcoxon 秩和检验，报告期望 P 值、期望 BH 校正 P 值与 ALDEx2 定义的效应量（随机种子固定）。需要读数计数表，相对丰度表不适用。':
    "Prepares the count table as the abundance table step does, then compares the treatment group with the control group by ALDEx2's method: Dirichlet Monte Carlo instances of each sample's counts with a 0.5 prior, each CLR-transformed and tested with Welch's t test and the Wilcoxon rank-sum test; reports the expected p-values, the expected BH-adjusted p-values and ALDEx2's effect size (fixed random seed). Needs read counts; a table of relative abundances does not fit.",
  '依次运行整理丰度表、群落组成、α 多样性与 β 多样性步骤，并把各样本的分组、总量、检出物种数、α 多样性指数与 PCoA 前两轴汇总到 community.tsv。':
    "Runs the abundance table, composition, alpha diversity and beta diversity steps in turn and gathers each sample's group, total, taxa detected, alpha diversity indices and first two PCoA axes into community.tsv.",
  '汇总一张丰度表：每个样本的总量、检出物种数与丰度最高的物种（summary.tsv），以及平均相对丰度最高的物种与其出现比例（top_taxa.tsv）。':
    'Summarises an abundance table: for each sample its total, the taxa detected and the most abundant taxa (summary.tsv), and the taxa of highest mean relative abundance with their prevalence (top_taxa.tsv).',
  '按各样本相对丰度的平均值取前若干个物种，其余合并为 Other；写出每个样本的相对丰度（composition.tsv，每个样本之和为 1）、各组样本的平均（composition_by_group.tsv）和堆叠柱状图（composition.pdf，旁附 SVG）。':
    "Takes the taxa of highest mean relative abundance over the samples and sums the rest as Other; writes each sample's relative abundances (composition.tsv, each sample summing to 1), each group's mean of its samples (composition_by_group.tsv) and a stacked bar chart (composition.pdf, with an SVG beside it).",
  '计算每个样本的 α 多样性：shannon 为 Shannon 指数（自然对数，−Σ p·ln p），simpson 为 Simpson 指数（1 − Σp²），observed_otus 为丰富度（检出的物种数），chao1 为偏差校正的 Chao1（需读段计数）；两组时用 Mann–Whitney U 检验、多组时用 Kruskal–Wallis 检验比较各组（每组至少 2 个样本）。写出 alpha_diversity.tsv、alpha_tests.tsv 与箱线图 alpha_diversity.pdf。':
    "Computes each sample's alpha diversity: shannon is the Shannon index (natural log, −Σ p·ln p), simpson the Simpson index (1 − Σp²), observed_otus the richness (the number of taxa detected), chao1 the bias-corrected Chao1 (needs read counts); compares the groups with the Mann–Whitney U test for two groups and the Kruskal–Wallis test for more (at least 2 samples a group). Writes alpha_diversity.tsv, alpha_tests.tsv and box plots, alpha_diversity.pdf.",
  '计算样本间距离：braycurtis 为相对丰度上的 Bray–Curtis，jaccard 为物种有无上的 Jaccard，aitchison 为加伪计数（读段计数加 1，相对丰度加最小非零值的一半）后中心对数比变换的欧氏距离；做主坐标分析（PCoA，负特征值的轴按 0 处理，报告各轴解释的变异比例），并用 PERMANOVA 与组内离散度检验 PERMDISP 比较各组（分组标签置换，固定随机种子，P = (k + 1) / (置换次数 + 1)）。写出距离矩阵 beta_distance.tsv、PCoA 坐标与图 pcoa.tsv、pcoa.pdf 和检验结果 permanova.tsv。':
    'Computes the distances between samples: braycurtis is Bray–Curtis on relative abundances, jaccard Jaccard on presence, aitchison the Euclidean distance of the centred log-ratios after a pseudocount (1 on read counts, half the smallest value above 0 on relative abundances); runs a principal coordinate analysis (PCoA; axes of negative eigenvalues count as 0; the share of variance of each axis is reported) and compares the groups with PERMANOVA and the test of group dispersions PERMDISP (group labels permuted with a fixed seed, P = (k + 1) / (permutations + 1)). Writes the distance matrix beta_distance.tsv, the PCoA coordinates and plot pcoa.tsv and pcoa.pdf, and the test results permanova.tsv.',
  '按平均相对丰度取前若干个物种，以 log10(相对丰度 + 最小非零值的一半) 在样本间的 z 分数作图；样本与物种按所示数值的欧氏距离做层次聚类（平均连接），上方色条标出样本分组。写出 heatmap.tsv 与 heatmap.pdf。':
    "Takes the taxa of highest mean relative abundance and draws the z-score over the samples of log10(relative abundance + half the smallest value above 0); samples and taxa are ordered by hierarchical clustering (average linkage) on the Euclidean distance of the values shown, and a colour bar above marks the samples' groups. Writes heatmap.tsv and heatmap.pdf.",
  '不可用：按编号从公共数据库（如 NCBI）下载序列需要服务器访问互联网，而流程在服务器上离线运行，本系统没有提供联网下载的实现，因此本步骤不能选择；请先自行下载序列，放入输入目录后用“按编号提取序列”等步骤使用。':
    'Unavailable: downloading sequences by accession from a public database (such as NCBI) needs the server to reach the internet, while the workflow runs offline on the server and this system provides no networked download, so this step cannot be selected; download the sequences yourself, put them in the input folder and use them with steps such as extracting sequences by ID.',
  '从用户提供的互作表（如 STRING）中取出家族蛋白的互作子网络并绘制网络图。':
    "Takes the family proteins' interaction sub-network from an interaction table the user gives (such as STRING's) and draws the network.",
  '用用户提供的注释文件（eggNOG-mapper、InterProScan 或基因-条目表）注释家族成员的 GO 与通路，并以基因组为背景做富集检验。':
    "Annotates the family members' GO terms and pathways from annotation files the user gives (eggNOG-mapper, InterProScan or a gene-to-term table) and tests their enrichment against the genome background.",
  '按空间坐标为每个位点找邻居：grid（Visium 等网格）取最近的 n_neighs 个位点中相邻的一圈（六边形网格 6 个、方形网格 4 个），generic 取最近的 n_neighs 个位点，半径大于 0 时取半径内的全部位点；邻接与距离存入 AnnData（obsp 的 spatial_connectivities、spatial_distances）。':
    "Finds each spot's neighbours by its coordinates: grid (Visium and other lattices) keeps the ring of adjacent spots among the n_neighs nearest (6 on a hexagonal lattice, 4 on a square one), generic takes the n_neighs nearest spots, or every spot within the radius when it is above 0; the adjacency and the distances are stored in the AnnData (obsp spatial_connectivities and spatial_distances).",
  '把每个位点的主成分与其空间邻居的均值按空间权重混合（(1 − w)·自身 + w·邻居均值），再按表达分群步骤的做法聚类：15 个近邻的 UMAP 模糊图上做 Leiden 聚类；区域按位点数从多到少编号，写入 domains.tsv 与 AnnData 的 domain 列。需要先有主成分与空间邻域图。':
    "Mixes each spot's principal components with the mean of its spatial neighbours' by the spatial weight ((1 − w)·own + w·neighbour mean), then clusters as the clustering step does: Leiden on the UMAP fuzzy graph of the 15 nearest neighbours; domains are numbered from the largest and written to domains.tsv and the AnnData's domain column. Needs the principal components and the spatial neighbour graph.",
  "在空间邻域图（按行标准化的权重）上计算每个基因的 Moran's I，检验正的空间自相关：正态近似 p 值与置换检验 p 值（固定随机种子），并做 Benjamini-Hochberg 校正；结果按 I 从高到低排列。":
    "Computes each gene's Moran's I on the spatial neighbour graph (row-standardised weights) and tests for positive spatial autocorrelation: the normal-approximation p-value and a permutation p-value (fixed seed), Benjamini-Hochberg adjusted; the results are ordered by I, highest first.",
  '统计空间邻域图中两端分属各对分组的邻接边数，与分组标签随机置换（固定随机种子）后的分布比较得到 z 值：正值表示两组比随机更常相邻；输出表格与热图。':
    'Counts the edges of the spatial neighbour graph between each pair of groups and compares them with their distribution when the group labels are permuted (fixed seed), giving z-scores: positive means the two groups are neighbours more often than by chance; writes a table and a heat map.',
  '用 matplotlib 绘制按分组列着色的 UMAP 图，以及各组标志基因（标志基因表每组前 3 个，或填写的展示基因）的点图：点的大小为表达该基因的细胞比例，颜色为平均表达；填写展示基因时另画其在 UMAP 上的表达。每个 PDF 旁附 PNG。':
    "Draws with matplotlib the UMAP coloured by the grouping column and a dot plot of the groups' marker genes (the top 3 of each group in the marker table, or the genes given): dot size is the share of cells expressing the gene, colour the mean expression; genes given are also shown on the UMAP. Each PDF has a PNG beside it.",
  '用 matplotlib 绘制组织切片上按着色列着色的位点图与 UMAP 图；填写展示基因时另画其在切片上的表达。每个 PDF 旁附 PNG。':
    'Draws with matplotlib the spots on the tissue and the UMAP, coloured by the colour column; genes given are also shown on the tissue. Each PDF has a PNG beside it.',
  '把本次运行中已完成的各步骤报告按运行顺序汇总为一个 HTML 页面，展示图片并链接各步骤的结果文件。':
    "Gathers the reports of the steps this run has finished, in run order, into one HTML page that shows the figures and links each step's result files.",
  '每个细胞的计数缩放到文库大小后取 log1p（原始计数保留在 layers["counts"]），再按所选方法选出高变基因：seurat 在对数数据上按平均表达分 20 个等宽箱，按箱内离散度的 z 分数排序；cell_ranger 按平均表达的分位数分箱，按箱内中位数与 MAD 标准化的离散度排序；seurat_v3 在原始计数上按局部二次回归拟合的均值-方差关系标准化方差后排序。写出 AnnData 与高变基因表 highly_variable_genes.tsv。':
    "Scales each cell's counts to the library size and takes log1p (the raw counts stay in layers[\"counts\"]), then picks the highly variable genes by the chosen method: seurat ranks by the z-score of the dispersion within 20 equal-width bins of mean expression on the log data; cell_ranger ranks by the dispersion normalised by the median and MAD of its bin, bins cut at percentiles of mean expression; seurat_v3 ranks by the variance of the raw counts standardised by the mean-variance relation a local quadratic regression fits. Writes the AnnData and the table of highly variable genes highly_variable_genes.tsv.",
  '每个位点的计数缩放到文库大小后取 log1p（原始计数保留在 layers["counts"]），再按 seurat 方法选出高变基因：在对数数据上按平均表达分 20 个等宽箱，按箱内离散度的 z 分数排序。写出 AnnData 与高变基因表 highly_variable_genes.tsv。':
    "Scales each spot's counts to the library size and takes log1p (the raw counts stay in layers[\"counts\"]), then picks the highly variable genes by the seurat method: ranked by the z-score of the dispersion within 20 equal-width bins of mean expression on the log data. Writes the AnnData and the table of highly variable genes highly_variable_genes.tsv.",
  '在高变基因上把每个基因中心化并缩放到单位方差，超过缩放上限的值截断，再用 scikit-learn 的 PCA（ARPACK，固定随机种子）计算主成分；写出 AnnData（obsm["X_pca"]）与各主成分解释的方差比例 pca_variance.tsv。':
    "Centres each highly variable gene and scales it to unit variance, clips values above the scaling limit, then computes the principal components with scikit-learn's PCA (ARPACK, fixed random seed); writes the AnnData (obsm[\"X_pca\"]) and the share of variance each component explains, pca_variance.tsv.",
  '在高变基因上把每个基因中心化并缩放到单位方差，超过 10 的值截断，再用 scikit-learn 的 PCA（ARPACK，固定随机种子）计算主成分；写出 AnnData（obsm["X_pca"]）与各主成分解释的方差比例 pca_variance.tsv。':
    "Centres each highly variable gene and scales it to unit variance, clips values above 10, then computes the principal components with scikit-learn's PCA (ARPACK, fixed random seed); writes the AnnData (obsm[\"X_pca\"]) and the share of variance each component explains, pca_variance.tsv.",
  '用 harmonypy 按批次列校正主成分，结果存为 obsm["X_pca_harmony"]；批次列须在细胞注释中且至少有两个批次。之后的 UMAP 降维选用 X_pca_harmony 即使用校正结果。':
    'Corrects the principal components for the batch column with harmonypy and keeps the result as obsm["X_pca_harmony"]; the batch column must be in the cell annotations and hold at least two batches. The UMAP step uses the corrected components when it is set to X_pca_harmony.',
  '在所选表示的前若干维上找每个细胞的近邻（少于 4096 个细胞时用 scikit-learn 精确搜索，更多时用 pynndescent 近似搜索），按 UMAP 的模糊单纯复形（umap-learn）计算近邻图的连接权重，再用 umap-learn 从谱初始化开始计算二维 UMAP 布局（固定随机种子）；写出 AnnData 与坐标表 umap.tsv。':
    "Finds each cell's nearest neighbours in the first dimensions of the chosen representation (an exact search with scikit-learn below 4,096 cells, an approximate one with pynndescent above), weighs the neighbour graph by UMAP's fuzzy simplicial set (umap-learn), then computes the 2-D UMAP layout with umap-learn from a spectral start (fixed random seed); writes the AnnData and the coordinates umap.tsv.",
  '在主成分的前若干维上找每个位点的近邻（少于 4096 个位点时用 scikit-learn 精确搜索，更多时用 pynndescent 近似搜索），按 UMAP 的模糊单纯复形（umap-learn）计算近邻图的连接权重，再用 umap-learn 从谱初始化开始计算二维 UMAP 布局（min_dist 0.5，固定随机种子）；写出 AnnData 与坐标表 umap.tsv。':
    "Finds each spot's nearest neighbours in the first principal components (an exact search with scikit-learn below 4,096 spots, an approximate one with pynndescent above), weighs the neighbour graph by UMAP's fuzzy simplicial set (umap-learn), then computes the 2-D UMAP layout with umap-learn from a spectral start (min_dist 0.5, fixed random seed); writes the AnnData and the coordinates umap.tsv.",
  '在近邻图上分群：Leiden 用 leidenalg（RBConfiguration 模型，按分辨率，固定随机种子），Louvain 用 igraph 的多层方法；群按细胞数从多到少编号为 0、1、2……，写出 AnnData（细胞注释列 leiden 或 louvain）与 clusters.tsv。':
    "Clusters the neighbour graph: Leiden with leidenalg (the RBConfiguration model at the resolution, fixed random seed), Louvain with igraph's multilevel method; clusters are numbered 0, 1, 2, ... from the largest; writes the AnnData (the cell annotation column leiden or louvain) and clusters.tsv.",
  '在表达近邻图上用 leidenalg 做 Leiden 分群（RBConfiguration 模型，按分辨率，固定随机种子）；群按位点数从多到少编号为 0、1、2……，写出 AnnData（注释列 leiden）与 clusters.tsv。':
    'Clusters the expression neighbour graph by Leiden with leidenalg (the RBConfiguration model at the resolution, fixed random seed); clusters are numbered 0, 1, 2, ... from the largest; writes the AnnData (the annotation column leiden) and clusters.tsv.',
  '每个组对其余细胞比较标准化后的对数表达：wilcoxon 为秩和检验（正态近似，含结校正），t-test 为 Welch t 检验，logreg 为 scikit-learn 多项逻辑回归的系数（无 p 值）；log2 倍数变化按两组对数表达均值的 expm1 计算，p 值按组做 Benjamini-Hochberg 校正；每组按得分列出前若干个基因及其在组内、组外的表达比例（markers.tsv）。':
    "Compares each group's normalised log expression with all other cells: wilcoxon is the rank-sum test (normal approximation with the tie correction), t-test is Welch's t-test, logreg the coefficients of a multinomial logistic regression with scikit-learn (no p-values); the log2 fold change is of expm1 of the two groups' mean log expression, p-values are adjusted by Benjamini-Hochberg within each group; lists each group's top genes by score with the share of cells expressing them inside and outside the group (markers.tsv).",
  '每个组对其余位点比较标准化后的对数表达：wilcoxon 为秩和检验（正态近似，含结校正），t-test 为 Welch t 检验，logreg 为 scikit-learn 多项逻辑回归的系数（无 p 值）；log2 倍数变化按两组对数表达均值的 expm1 计算，p 值按组做 Benjamini-Hochberg 校正；每组按得分列出前 100 个基因及其在组内、组外的表达比例（markers.tsv）。':
    "Compares each group's normalised log expression with all other spots: wilcoxon is the rank-sum test (normal approximation with the tie correction), t-test is Welch's t-test, logreg the coefficients of a multinomial logistic regression with scikit-learn (no p-values); the log2 fold change is of expm1 of the two groups' mean log expression, p-values are adjusted by Benjamini-Hochberg within each group; lists each group's 100 top genes by score with the share of spots expressing them inside and outside the group (markers.tsv).",
  '读取表达矩阵：10x 目录（matrix.mtx、features.tsv 或 genes.tsv、barcodes.tsv，可为 .gz；只保留基因表达特征）、10x .h5、.h5ad（取 layers["counts"]，否则 X，须为原始计数）、CSV 或制表符分隔文本（基因为行、细胞为列，首列为基因名）、Cell Ranger 输出目录，或每个样本一个子目录的文件夹（子目录名即样本名）；合并各样本，细胞名为“样本_条形码”，重复的基因名加后缀使其唯一，并按样本信息表写入 condition 与 batch。写出 AnnData（adata.h5ad）与细胞列表 cells.tsv（样本与计数）。':
    "Reads the expression matrix: a 10x folder (matrix.mtx, features.tsv or genes.tsv and barcodes.tsv, optionally .gz; gene expression features only), a 10x .h5, an .h5ad (the counts of layers[\"counts\"], else X; they must be raw counts), a CSV or tab-separated text (genes in rows, cells in columns, the gene name in the first column), a Cell Ranger output folder, or a folder with one subfolder per sample (the subfolder's name is the sample); joins the samples, names cells \"sample_barcode\", makes repeated gene names unique with a suffix, and adds condition and batch from the sample sheet. Writes the AnnData (adata.h5ad) and the cell list cells.tsv (sample and counts).",
  '读取空间表达数据：Space Ranger 输出目录（filtered_feature_bc_matrix 目录或 .h5，以及 spatial/tissue_positions.csv）、旁边带 spatial/tissue_positions.csv 或 coordinates.csv（barcode,x,y）的 10x 目录或 .h5，或在 obsm["spatial"] 中带坐标的 .h5ad；多个切片各放一个子目录（子目录名即样本名）。每个位点都须有坐标，否则拒绝运行。写出 AnnData（adata.h5ad，坐标在 obsm["spatial"]）与位点列表 spots.tsv。暂不能读取 SpatialData（.zarr）。':
    "Reads spatial expression data: a Space Ranger output folder (the filtered_feature_bc_matrix folder or .h5, with spatial/tissue_positions.csv), a 10x folder or .h5 with spatial/tissue_positions.csv or coordinates.csv (barcode,x,y) beside it, or an .h5ad with the coordinates in obsm[\"spatial\"]; several sections each in a subfolder (the subfolder's name is the sample). Every spot must have coordinates, or the step refuses to run. Writes the AnnData (adata.h5ad, coordinates in obsm[\"spatial\"]) and the spot list spots.tsv. SpatialData (.zarr) cannot be read yet.",
  '按常用方法计算每个细胞检测到的基因数（n_genes_by_counts）、总计数（total_counts）与线粒体计数占比（pct_counts_mt，按基因名前缀识别线粒体基因），以及每个基因被检测到的细胞数；过滤超出阈值的细胞，再去除在少于最少细胞数的保留细胞中检测到的基因。写出过滤后的 AnnData、每个细胞的指标与未通过原因（qc_metrics.tsv）和各样本指标的小提琴图（qc_violin.pdf）。':
    "Computes, as usual, each cell's detected genes (n_genes_by_counts), total counts (total_counts) and share of mitochondrial counts (pct_counts_mt, mitochondrial genes found by their name prefix), and each gene's number of cells; removes the cells outside the thresholds, then the genes detected in fewer than the minimum number of kept cells. Writes the filtered AnnData, each cell's metrics and why it failed (qc_metrics.tsv) and violin plots of the metrics per sample (qc_violin.pdf).",
  '计算每个位点检测到的基因数、总计数与线粒体计数占比（基因名前缀 MT- 或 mt-），以及每个基因被检测到的位点数；过滤超出阈值的位点，再去除在少于最少位点数的保留位点中检测到的基因。写出过滤后的 AnnData、每个位点的指标与未通过原因（qc_metrics.tsv）和指标的小提琴图（qc_violin.pdf）。':
    "Computes each spot's detected genes, total counts and share of mitochondrial counts (gene names starting with MT- or mt-), and each gene's number of spots; removes the spots outside the thresholds, then the genes detected in fewer than the minimum number of kept spots. Writes the filtered AnnData, each spot's metrics and why it failed (qc_metrics.tsv) and violin plots of the metrics (qc_violin.pdf).",
  '按 Scrublet 的方法逐个样本识别双细胞：随机取两个细胞的计数相加，模拟细胞数两倍的双细胞；标准化并取对数后在高变基因上做主成分分析，按每个细胞近邻中模拟双细胞的比例计算双细胞得分；阈值取观测得分按预期双细胞比例的分位数，模拟双细胞得分分布两峰之间的低谷更低时取该低谷。每个样本至少需要 30 个细胞。写出每个细胞的得分与判定（doublet_scores.tsv）。':
    "Finds doublets sample by sample by Scrublet's method: simulates twice as many doublets as there are cells by adding the counts of two random cells; after normalising and taking logs, runs a principal component analysis on the highly variable genes and scores each cell by the share of simulated doublets among its nearest neighbours; the threshold is the observed scores' quantile at the expected doublet rate, or the valley between the two modes of the simulated doublets' scores when that lies lower. Each sample needs at least 30 cells. Writes each cell's score and call (doublet_scores.tsv).",
  '本流程自有的上游处理：STARsolo（默认）由参考基因组与注释构建 STAR 索引（或使用提供的索引），读段 2 比对到基因组；或 kallisto | bustools 由注释拼接的转录本构建索引，读段 2 假比对到转录本。读段 1 按 10x 3′ 方案（10XV2/10XV3，auto 按读段 1 长度判断）读出细胞条形码与 UMI，可按白名单校正；合并 UMI 后按基因计数，以 EmptyDrops（Cell Ranger 形式，仅 STARsolo）或拐点过滤区分细胞与空液滴，每个样本写出 10x 格式的细胞计数矩阵。':
    "This workflow's own upstream processing: STARsolo (the default) builds a STAR index from the reference genome and annotation (or uses the one given) and aligns read 2 to the genome; or kallisto | bustools builds an index of the transcripts spliced from the annotation and pseudoaligns read 2 to them. Read 1 gives the cell barcode and UMI by the 10x 3' layout (10XV2/10XV3; auto decides from read 1's length), corrected against a whitelist when one is given; UMIs are collapsed and counted per gene, cells are told from empty droplets by EmptyDrops (as Cell Ranger runs it; STARsolo only) or by the knee filter, and each sample gets a count matrix of its cells in 10x format.",
  '依次运行本流程的整理表达矩阵、细胞质控、标准化与高变基因、PCA、UMAP、Leiden 分群与标志基因步骤，保留最后的 AnnData、标志基因表与各步骤结果。':
    "Runs this workflow's steps in sequence: matrix preparation, cell QC, normalisation and highly variable genes, PCA, UMAP, Leiden clustering and marker genes; keeps the last AnnData, the marker table and every step's results.",
  '运行本流程的细胞类型注释步骤：按用户提供的标志基因表为已分群的 AnnData 注释细胞类型。':
    "Runs this workflow's cell type annotation step: annotates the cell types of a clustered AnnData from the marker table the user gives.",
  '运行本流程的拟混合样本步骤：按样本与细胞类型汇总原始计数。': "Runs this workflow's pseudobulk step: sums the raw counts by sample and cell type.",
  '运行本流程的组间差异表达步骤：在拟混合计数上比较处理组与对照组。':
    "Runs this workflow's group differential expression step: compares the treatment and control groups on pseudobulk counts.",
  '对基因表中校正后 p ≤ 0.05 的基因（标志基因表按各群上调的基因，差异表按上调与下调）在用户提供的基因-条目对应文件上做过表达分析（超几何检验，BH 校正）；不使用 OrgDb 物种包。':
    "Over-representation analysis (hypergeometric test, BH correction) of the table's genes with an adjusted p-value of at most 0.05 (for a marker table each cluster's up-regulated genes, for a differential table the up and down genes) on the user's gene-to-term file; no OrgDb organism package is used.",
  '不可用：图像细胞分割需要 nf-core/sopa 流程及 Cellpose、Baysor 或 proseg，本系统均未提供，因此本步骤不能选择；请从已分割的空间表达矩阵开始（整理空间矩阵）。':
    'Not available: image cell segmentation needs the nf-core/sopa pipeline with Cellpose, Baysor or proseg, none of which this system provides, so this step cannot be selected; start from a segmented spatial expression matrix (spatial matrix preparation).',
  '不可用：导出 SpatialData 与 Xenium Explorer 浏览文件需要 SpatialData，本系统未提供，因此本步骤不能选择。':
    'Not available: exporting SpatialData and Xenium Explorer files needs SpatialData, which this system does not provide, so this step cannot be selected.',
  '依次运行本流程的整理空间矩阵、质控、标准化、PCA、UMAP、Leiden 分群、标志基因、空间邻域与空间分区步骤，保留最后的 AnnData、标志基因表与各步骤结果。':
    "Runs this workflow's steps in sequence: spatial matrix preparation, QC, normalisation, PCA, UMAP, Leiden clustering, marker genes, spatial neighbours and spatial domains; keeps the last AnnData, the marker table and every step's results.",
  '用 DSS 比较处理组与对照组各样本的 CpG 甲基化（同一 CpG 的两条链合并）：DMLtest（可选按相邻位点平滑）后，callDML 与 callDMR 按最小甲基化差异和 P 值阈值找出差异位点与区域；每组至少 2 个生物学重复。diff = 处理组 − 对照组，hyper / hypo 表示处理组甲基化更高或更低；区域另存为 dmr.bed。':
    "Compares each sample's CpG methylation (the two strands of a CpG merged) between the treatment and control groups with DSS: DMLtest (optionally smoothed over neighbouring sites), then callDML and callDMR find differential loci and regions by the minimum methylation difference and the p-value cut-off; each group needs at least 2 biological replicates. diff = treatment − control; hyper / hypo means the treatment is more or less methylated; the regions are also written to dmr.bed.",
  '按 GTF 中各转录本的转录起始位点（TSS，区分正负链）为每个差异甲基化区域找出最近基因及其距离，并把区域分为启动子、基因内与远端三类。':
    "Finds each differentially methylated region's nearest gene and its distance by the transcription start sites (TSS, strand-aware) of the GTF's transcripts, and classes the regions as promoter, gene body or distal.",
  '在用户提供的基因-条目对应文件上，用超几何检验找出差异甲基化区域最近基因富集的条目。':
    "Finds the terms enriched among the genes nearest the differentially methylated regions with a hypergeometric test, on the user's gene-to-term file.",
  '本流程自有的上游处理：fastp 修剪读段，Bowtie 2 比对，samtools 过滤（比对质量、正确配对、线粒体读段），Picard 去除重复，MACS2 按成对片段识别峰（无对照），deepTools 生成 bigWig，并统计 FRiP。':
    "This workflow's own upstream processing: fastp trims the reads, Bowtie 2 aligns them, samtools filters them (mapping quality, proper pairs, mitochondrial reads), Picard removes duplicates, MACS2 calls peaks on read-pair fragments (no control), deepTools makes bigWigs, and FRiP is counted.",
  '本流程自有的上游处理：fastp 修剪读段，Bowtie 2 比对，samtools 过滤（比对质量、正确配对），Picard 去除重复，MACS2 以 input 对照按成对片段识别窄峰或宽峰，deepTools 生成 bigWig，并统计 FRiP。':
    "This workflow's own upstream processing: fastp trims the reads, Bowtie 2 aligns them, samtools filters them (mapping quality, proper pairs), Picard removes duplicates, MACS2 calls narrow or broad peaks on read-pair fragments against the input control, deepTools makes bigWigs, and FRiP is counted.",
  '本流程自有的上游处理：fastp 修剪读段，Bowtie 2 比对，samtools 过滤，Picard 标记重复（IgG 对照去除重复），MACS2 以 IgG 对照按成对片段识别峰，deepTools 生成 bigWig，并统计 FRiP；不做内参归一化，不运行 SEACR。':
    "This workflow's own upstream processing: fastp trims the reads, Bowtie 2 aligns them, samtools filters them, Picard marks duplicates (and removes them from IgG controls), MACS2 calls peaks on read-pair fragments against the IgG control, deepTools makes bigWigs, and FRiP is counted; there is no spike-in normalisation and SEACR is not run.",
  '本流程自有的上游处理（三字母法）：fastp 修剪读段；参考基因组与读段在计算机中作 C→T、G→A 转换，Bowtie 2 逐链比对，取各链中唯一的最佳比对并恢复原始碱基；samtools 按位置去除重复；逐个胞嘧啶按链与序列背景（CpG/CHG/CHH）统计甲基化，写出覆盖度文件，并以非 CpG 胞嘧啶估计亚硫酸盐转化率。':
    "This workflow's own upstream processing (the three-letter method): fastp trims the reads; the reference genome and the reads are converted in silico (C→T, G→A), Bowtie 2 aligns them strand by strand, and each pair keeps its unique best alignment over the strands with its original bases restored; samtools removes duplicates by position; the methylation of every cytosine is counted by strand and sequence context (CpG/CHG/CHH) into coverage files, and the bisulfite conversion rate is estimated from the non-CpG cytosines.",
  '读取各样本的甲基化覆盖文件（上游结果的 libraries.tsv 所列，或结果目录中的 *.cov.gz、*.cov、*_CpG.bedGraph），CpG 语境把两条链上的同一 CpG 合并为一个位点，保留在每个样本中覆盖深度都不低于最低覆盖深度的位点；写出甲基化水平矩阵（甲基化读数 / 覆盖读数）、覆盖深度矩阵、样本表与各样本的覆盖度汇总，并绘制覆盖深度分布图。':
    "Reads each sample's methylation coverage file (those the upstream result's libraries.tsv lists, or the *.cov.gz, *.cov and *_CpG.bedGraph files in the result folder), joins the two strands of each CpG into one site in the CpG context, and keeps the sites covered at least at the minimum depth in every sample; writes the methylation level matrix (methylated reads / covering reads), the coverage matrix, the sample table and each sample's coverage summary, and plots the depth distribution.",
  '绘制各样本甲基化水平的分布，对方差最大的 1000 个位点做主成分分析，并计算样本间的 Pearson 相关系数；分组取自样本表。':
    "Plots each sample's distribution of methylation levels, runs a principal component analysis on the 1000 most variable sites, and computes the Pearson correlation between samples; groups come from the sample table.",
  '取样本间方差最大的若干位点绘制甲基化水平热图：样本按相关距离（1 − Pearson r）层次聚类，位点按欧氏距离聚类，并输出图中的矩阵。':
    'Draws a heat map of methylation levels at the sites that vary most between samples: samples clustered hierarchically on the correlation distance (1 − Pearson r), sites on the Euclidean distance, and writes the matrix shown.',
  '读取 VCF 或 PLINK 基因型与表型表，用 plink2 过滤标记（双等位 SNP、缺失率、最小等位基因频率），生成剂量矩阵（缺失以标记均值填补）并按个体对齐。':
    'Reads genotypes (VCF or PLINK) and the phenotype table, filters markers with plink2 (biallelic SNPs, missing rate, minor allele frequency), makes the dosage matrix (missing calls set to the marker mean) and aligns it with the phenotypes by individual.',
  '用岭回归 BLUP（REML 估计方差组分）估计标记效应与遗传力，做重复的 k 折交叉验证，并预测所有个体（含无表型个体）的育种值。':
    'Estimates marker effects and heritability by ridge-regression BLUP (variance components by REML), runs repeated k-fold cross-validation, and predicts the breeding values of every individual, phenotyped or not.',
  '检查基因组和注释，提取每个基因最长转录本的蛋白与编码序列、基因位置和染色体长度。':
    "Checks the genome and annotation, and extracts the proteins and coding sequences of each gene's longest transcript, gene positions and chromosome lengths.",
  '用家族的 HMM 模型和种子序列的 BLAST 同源搜索鉴定家族成员，按阈值过滤后合并。':
    "Identifies family members with the family's HMM profile and a BLAST homology search of the seed sequences, filtered by thresholds and merged.",
  '保留结构域完整的成员，去除完全相同的序列，并按名单增删成员。':
    'Keeps members with complete domains, removes identical sequences, and adds or removes members by list.',
  '用 MAFFT 多序列比对家族蛋白，再用 IQ-TREE（或 FastTree）构建最大似然树。':
    'Aligns the family proteins with MAFFT, then builds a maximum-likelihood tree with IQ-TREE (or FastTree).',
  '用 GLAM2 在家族蛋白中逐个寻找保守基序并绘制分布图。': 'Finds conserved motifs in the family proteins one by one with GLAM2 and plots their distribution.',
  '用 hmmsearch 以流程自带的结构域模型注释家族蛋白的结构域。':
    "Annotates the domains of the family proteins with hmmsearch and the workflow's own domain profiles.",
  '全蛋白互相比对后串联锚点得到共线块，并区分家族成员的片段、串联、邻近和分散重复。':
    'Aligns all proteins against each other and chains anchors into syntenic blocks, telling segmental, tandem, proximal and dispersed duplicates of family members apart.',
  '检查基因组序列和 GFF3 注释并复制到工作目录，记录染色体长度。':
    'Checks the genome sequence and GFF3 annotation, copies them into the working folder and records chromosome lengths.',
  '按染色体和位置排序 GFF3 注释，父特征排在子特征之前。': 'Sorts the GFF3 annotation by chromosome and position, parent features before their children.',
  '每个基因保留编码区最长的转录本，并记录基因位置。': "Keeps each gene's transcript with the longest coding region and records gene positions.",
  '由最长转录本的编码区翻译蛋白序列，或按基因整理已有的蛋白序列。':
    'Translates protein sequences from the coding regions of the longest transcripts, or arranges existing protein sequences by gene.',
  '按最长转录本拼接编码区序列。': 'Joins the coding regions of the longest transcripts into coding sequences.',
  '去除含内部终止密码子或过短的蛋白。': 'Removes proteins with internal stop codons or that are too short.',
  '把 NCBI 风格的序列名（如 ref|XP_...|）简化为编号。': 'Shortens NCBI-style sequence names (such as ref|XP_...|) to their accession.',
  '按注释绘制家族基因的外显子、内含子和非翻译区结构。': 'Draws the exons, introns and untranslated regions of the family genes from the annotation.',
  '把系统发育树与保守基序、结构域和基因结构并排绘制成一张图。': 'Draws the phylogenetic tree beside the conserved motifs, domains and gene structures in one figure.',
  '提取家族基因转录起始（或起始密码子）上游的序列。': "Extracts the sequences upstream of the family genes' transcription starts (or start codons).",
  '在启动子两条链上扫描流程自带（或用户提供）的顺式作用元件。':
    "Scans both strands of the promoters for cis-acting elements, from the workflow's own set (or one you provide).",
  '在染色体上标出家族成员的位置，并连线显示重复基因对。': "Marks the family members' positions on the chromosomes and links duplicated gene pairs.",
  '计算家族蛋白的长度、分子量、等电点、亲水性和脂肪族指数。':
    'Computes length, molecular weight, isoelectric point, hydropathy and aliphatic index of the family proteins.',
  '按系统发育树和参考成员确认亚家族划分。': 'Confirms the subfamily division from the phylogenetic tree and the reference members.',
  '按编号名单从序列文件中提取序列。': 'Extracts sequences from a sequence file by a list of IDs.',
  '绘制多序列比对中指定区域的保守性。': 'Plots the conservation of a chosen region of the multiple sequence alignment.',
  '调整系统发育树图的样式和标注。': 'Adjusts the style and labels of the phylogenetic tree figure.',
  '调整顺式元件分布图的样式和元件选择。': 'Adjusts the style and the chosen elements of the cis-element distribution figure.',
  '依据参考物种的成员对家族成员分类。': 'Classifies family members by the members of reference species.',
  '比较多个物种之间家族成员的共线性。': 'Compares the synteny of family members between several species.',
  '鉴定家族成员在其他物种中的直系同源基因。': 'Identifies the orthologues of family members in other species.',
  '计算重复基因对的非同义与同义替换率。': 'Computes the nonsynonymous and synonymous substitution rates of duplicated gene pairs.',
  '单独运行家族蛋白的多序列比对。': 'Runs the multiple sequence alignment of the family proteins on its own.',
  '汇总已运行步骤的结果和图表，生成 Markdown 与 HTML 报告。': 'Gathers the results and figures of the steps that ran into a Markdown and HTML report.',
  '调整共线性图的样式和标注。': 'Adjusts the style and labels of the synteny figure.',
  '本流程自有的组装与分箱：fastp 修剪读段；MEGAHIT 逐样本组装（或同组样本合并组装）；Bowtie 2 将读段比对回各组装，samtools 计算每条重叠群在各样本中的平均深度；以 CONCOCT 方法（本系统实现：四核苷酸组成与覆盖度的主成分、按 BIC 选择成分数的高斯混合模型）对长重叠群分箱，每个分箱写出 FASTA 并用 Prodigal 预测基因；可选以用户提供的单拷贝标记基因（HMMER 3）估计各分箱的完整度与污染度。':
    "This workflow's own assembly and binning: fastp trims the reads; MEGAHIT assembles each sample (or the samples of a group together); Bowtie 2 maps the reads back to each assembly and samtools gives each contig's mean depth in each sample; the long contigs are binned by CONCOCT's method (our implementation: principal components of tetranucleotide composition and coverage, a Gaussian mixture whose number of components the BIC chooses), each bin written as FASTA with its genes predicted by Prodigal; optionally each bin's completeness and contamination are estimated from the single-copy marker genes the user gives (HMMER 3).",
  '单拷贝标记基因（HMMER 3 hmmsearch）估计完整度与污染度（CheckM 方法的单集合形式，本系统实现）：Prodigal 预测各分箱的蛋白，在用户提供的标记基因集中搜索，完整度 = 检出的标记数 / 标记总数，污染度 = Σ(拷贝数 − 1) / 标记总数，并按 MIMAG 形式分级。':
    "Completeness and contamination from single-copy marker genes (HMMER 3 hmmsearch; CheckM's method in its single-set form, our implementation): Prodigal predicts each bin's proteins, which are searched for the markers of the set the user gives; completeness = markers found / markers in the set, contamination = Σ(copies − 1) / markers in the set, and each bin is graded in the MIMAG manner.",
  '本流程自有的测序分类：样本表沿用已发布流程的格式（sample、run_accession、instrument_platform、fastq_1、fastq_2），列出各样本单端或双端的短读段；数据库表（tool、db_name、db_params、db_path）指明服务器上已有的 Kraken 2 与 MetaPhlAn 4 数据库文件夹，本步骤从不下载数据库。可选 fastp 短读段质控与同一样本多次测序的合并；Kraken 2 写出每个样本的分类报告，MetaPhlAn 4 写出相对丰度谱并保留 Bowtie 2 比对结果；再把各样本的结果合并为丰度表。Bracken、Centrifuge、Kaiju、DIAMOND、mOTUs、KrakenUniq、ganon、KMCP、MALT、Krona 与去宿主在本系统中不可用。':
    "This workflow's own read classification: the sample sheet keeps the published pipeline's layout (sample, run_accession, instrument_platform, fastq_1, fastq_2) and lists each sample's single- or paired-end short reads; the databases sheet (tool, db_name, db_params, db_path) names the Kraken 2 and MetaPhlAn 4 database folders already on the server, and the step never downloads a database. fastp short-read QC and joining a sample's sequencing runs are optional; Kraken 2 writes each sample's classification report, and MetaPhlAn 4 its relative abundance profile, keeping the Bowtie 2 alignments; the samples' results are then merged into abundance tables. Bracken, Centrifuge, Kaiju, DIAMOND, mOTUs, KrakenUniq, ganon, KMCP, MALT, Krona and host removal are not available on this system.",
  '用 fastp 检查读段质量，去除接头与低质量碱基，输出清洗后的读段与质控报告。':
    'Checks read quality with fastp, trims adapters and low-quality bases, and writes the cleaned reads and a QC report.',
  '用 HISAT2 建立参考基因组索引，结合注释中的剪接位点比对读段，并排序、索引 BAM。':
    "Builds a HISAT2 index of the reference genome, aligns reads using the annotation's splice sites, and sorts and indexes the BAM files.",
  '用 featureCounts 按注释统计每个基因的读段数，得到计数表。': 'Counts the reads of each gene from the annotation with featureCounts into a count table.',
  '计算样本间相关性与主成分，检查重复一致性与离群样本。': 'Computes sample correlations and principal components to check replicate agreement and outlier samples.',
  '按样本配置中的比较组，用 DESeq2 或 edgeR 找出差异表达基因；样本配置给出批次或配对列时一并纳入设计。':
    'Finds differentially expressed genes with DESeq2 or edgeR for the comparisons in the sample configuration; a batch or pairing column in the sample configuration goes into the design.',
  '在用户提供的 GO 注释上，用超几何检验找出差异基因富集的 GO 条目。':
    'Finds GO terms enriched among the differential genes with a hypergeometric test, on the GO annotation you provide.',
  '构建加权基因共表达网络，划分模块并关联样本分组。':
    'Builds a weighted gene co-expression network, divides it into modules and relates them to the sample groups.',
  '输出每个基因在各样本中的 CPM 与 TPM 及各组均值。': "Writes each gene's CPM and TPM in every sample, with the group means.",
  '在用户提供的通路注释上，用超几何检验找出差异基因富集的通路。':
    'Finds pathways enriched among the differential genes with a hypergeometric test, on the pathway annotation you provide.',
  '按差异统计量为全部基因排序，用秩检验判断基因集整体上调或下调。':
    'Ranks all genes by their differential statistic and tests with a rank test whether gene sets as a whole go up or down.',
  '查看用户给出的基因家族或候选基因的表达量与差异结果，绘制热图。':
    'Shows the expression and differential results of the gene families or candidate genes you name, with a heat map.',
  '汇总本次运行各步骤的结果，生成分析报告。': "Gathers the results of this run's steps into an analysis report.",
  '一次完成 GO 与通路两类注释的富集分析。': 'Runs the enrichment analysis on GO and pathway annotations together.',
  '对任意基因列表或差异基因，在任意基因与条目对应表上做富集分析。': 'Enrichment analysis of any gene list or of the differential genes, on any table of genes and terms.',
  '合并各文库的峰（bedtools merge：相距不超过合并距离的峰并为一个区域），保留至少在最少样本数个文库中有峰的区域，写出 regions.bed（区域编号为其位置）。':
    "Merges the libraries' peaks (bedtools merge: peaks no further apart than the merge distance become one region) and keeps the regions with a peak in at least the minimum number of libraries, written to regions.bed (each region's id is its place).",
  '用 featureCounts 统计每个区域上各文库的片段数（双端数据按片段计），对照文库（input / IgG）不计数；写出 counts.tsv 与 samples.csv。':
    'Counts the fragments of each library on each region with featureCounts (paired-end data counted by fragment); control libraries (input / IgG) are not counted. Writes counts.tsv and samples.csv.',
  '用 DESeq2 的方差稳定转换（vst）或正则化对数转换（rlog）处理区域计数（不参考分组），计算样本间相关系数，并对方差最大的 500 个区域做主成分分析。':
    "Transforms the region counts with DESeq2's variance-stabilising (vst) or regularised-log (rlog) transform, blind to the groups, computes the correlation between samples and a principal component analysis of the 500 most variable regions.",
  '用 DESeq2 比较处理组与对照组的区域计数（设计 ~ group）；倍数阈值作为检验的原假设（lfcThreshold）；log2FoldChange = log2(处理组 / 对照组)。显著区域另存为 regions.bed，供区域注释使用。':
    'Compares the region counts of the treatment and control groups with DESeq2 (design ~ group); the fold-change threshold is the null hypothesis tested (lfcThreshold); log2FoldChange = log2(treatment / control). The significant regions are also written to regions.bed for the region annotation.',
  '汇总本次运行已完成的各步骤（含上游流程的文库与质控报告）的结果，生成一页 HTML 报告。':
    "Gathers the results of this run's finished steps (with the upstream pipeline's libraries and QC report) into one HTML report page.",
  '按 GTF 中各转录本的转录起始位点（TSS，区分正负链）为每个区域找出最近基因及其距离，并把区域分为启动子、基因内与远端三类。':
    "Finds each region's nearest gene by the transcription start sites (TSS) of the GTF's transcripts, on the gene's strand, with its distance, and classes the regions as promoter, gene body or distal.",
  '以区域中心截取序列，与从基因组随机抽取并按 GC 含量匹配的背景序列比较，检验一组经典转录因子基序（按发表的 IUPAC 共有序列构成位置权重矩阵）是否富集（单侧 Fisher 精确检验，BH 校正）。':
    "Takes the sequences around the regions' centres and compares them with background sequences drawn at random from the genome and matched for GC content, testing a set of well-known transcription factor motifs (position weight matrices built from their published IUPAC consensus) for enrichment (one-sided Fisher's exact test, BH correction).",
  '用 deepTools 计算各文库在基因 TSS 与区域中心两侧的信号，绘制平均信号曲线与热图，并输出每个位置的平均信号表。':
    "Computes each library's signal on either side of the gene TSSs and the region centres with deepTools, draws mean profiles and heatmaps, and writes a table of the mean signal at each position.",
  '在用户提供的基因-条目对应文件上，用超几何检验找出区域最近基因富集的条目。':
    "Finds the terms enriched among the regions' nearest genes with a hypergeometric test, on the gene-to-term file the user supplies.",
  '把测序分类结果目录中各样本的 Kraken 2 报告或 MetaPhlAn 谱合并为一张表（本系统按 taxpasta 的标准化格式实现，未运行 taxpasta）：taxonomy_id、name、rank、lineage 与每个样本一列，数值为直接归到该类群的读段数（MetaPhlAn 为其相对丰度减去下级类群之和）；另按门、纲、目、科、属、种各写一张各类群总量的表。':
    "Merges each sample's Kraken 2 report or MetaPhlAn profile in the classification results folder into one table (implemented by this system in taxpasta's standardised form; taxpasta itself is not run): taxonomy_id, name, rank, lineage and one column per sample, the values being the reads assigned directly to the taxon (for MetaPhlAn its relative abundance less its child taxa's); also writes one table of each taxon's total for each of phylum, class, order, family, genus and species.",
  '读取合并后的丰度表（标准化合并表、MetaPhlAn 合并表或普通的类群 × 样本表）或存放各样本 Kraken 2 报告、MetaPhlAn 谱的目录，沿 lineage 汇总到所选分类等级，过滤出现比例过低的类群，写出丰度表、相对丰度表（每个样本之和为 1）、lineage 表与样本信息表。未归到该等级任何类群的读段（未分类或只分类到更高等级）不作为一个类群列入，各样本中的比例写在报告中。':
    "Reads a merged abundance table (a standardised merged table, a MetaPhlAn merged table or a plain taxa × samples table) or a folder of each sample's Kraken 2 reports or MetaPhlAn profiles, sums it along the lineages to the chosen rank, filters out taxa present in too few samples, and writes the abundance table, the relative abundance table (each sample summing to 1), the lineage table and the sample sheet. Reads that reach no taxon of that rank (unclassified, or classified only at a higher rank) are not listed as a taxon; each sample's share of them is given in the report.",
  // Notes on a step's parameters.
  '参数沿用已发布流程的参数表；分类软件可打开 run_kraken2（默认）与 run_metaphlan，其余分类软件、Krona 与去宿主在本系统中不可用；本流程用到的参数按其含义执行，其余参数设为非默认值时步骤会拒绝运行并指出参数名。':
    "The parameters follow the published pipeline's parameter schema; run_kraken2 (the default) and run_metaphlan switch on the profilers, as the other profilers, Krona and host removal are not available on this system; the parameters this pipeline uses act as they say, and setting any other to a value other than its default makes the step refuse to run, naming the parameter.",
  '参数沿用已发布流程的参数表；aligner 可选 star（STARsolo，默认）或 kallisto（kallisto | bustools），simpleaf、cellranger 等在本系统中不可用；本流程用到的参数按其含义执行，其余参数设为非默认值时步骤会拒绝运行并指出参数名。':
    "The parameters follow the published pipeline's parameter schema; the aligner can be star (STARsolo, the default) or kallisto (kallisto | bustools), as simpleaf, cellranger and the others are not available on this system; the parameters this pipeline uses act as they say, and setting any other to a value other than its default makes the step refuse to run, naming the parameter.",
  '参数沿用已发布流程的参数表；组装只用 MEGAHIT（SPAdes 不可用，skip_spades 须为 true），分箱用 CONCOCT 方法（MetaBAT2、MaxBin2 不可用），读段修剪只用 fastp；binqc_tool 的 checkm 表示以 marker_hmms 给出的单拷贝标记基因按 CheckM 方法评估（BUSCO、CheckM2 不可用）；本流程用到的参数按其含义执行，其余参数设为非默认值时步骤会拒绝运行并指出参数名。':
    "Parameters follow the published pipeline's parameter table; assembly uses MEGAHIT only (SPAdes is not available, so skip_spades must be true), binning uses CONCOCT's method (MetaBAT2 and MaxBin2 are not available), and reads are trimmed with fastp only; binqc_tool checkm means CheckM's method applied to the single-copy marker genes given in marker_hmms (BUSCO and CheckM2 are not available); the parameters this pipeline uses act as they say, and any other set to a value other than its default makes the step refuse to run, naming the parameter.",
  'E 值、覆盖度、一致度阈值和合并方式决定鉴定结果': 'The E-value, coverage and identity thresholds and the merge method decide which members are found.',
  '质量阈值与最短长度按测序质量调整': 'Adjust the quality threshold and minimum length to the sequencing quality.',
  '参考基因组与注释须为同一版本': 'The reference genome and the annotation must be the same release.',
  '链特异性须与建库方式一致': 'The strandedness must match the library preparation.',
  '显著性与倍数阈值决定差异基因的数量': 'The significance and fold-change thresholds decide how many differential genes there are.',
  '样本较少时模块不稳定': 'With few samples the modules are unstable.',
  '参数沿用已发布流程的参数表；本流程用到的参数按其含义执行，其余参数设为非默认值时步骤会拒绝运行并指出参数名。':
    "The parameters follow the published pipeline's parameter schema; those this pipeline uses act as they say, and setting any other to a value other than its default makes the step refuse to run, naming the parameter.",
  '参数沿用已发布流程的参数表；aligner 的默认值 bismark 在本流程中表示三字母法 Bowtie 2 比对（bismark_hisat、bwameth 不可用）；本流程用到的参数按其含义执行，其余参数设为非默认值时步骤会拒绝运行并指出参数名。':
    "The parameters follow the published pipeline's parameter schema; the aligner's default, bismark, stands here for the three-letter alignment with Bowtie 2 (bismark_hisat and bwameth are not available); the parameters this pipeline uses act as they say, and setting any other to a value other than its default makes the step refuse to run, naming the parameter.",
  // Steps' names.
  'GO 与通路联合富集': 'GO and pathway enrichment',
  'GO 富集': 'GO enrichment',
  'KEGG 通路富集': 'KEGG pathway enrichment',
  'Ka/Ks 计算': 'Ka/Ks calculation',
  'MAG 质量汇总': 'MAG quality summary',
  'UMAP 降维': 'UMAP embedding',
  'WGCNA 共表达网络': 'WGCNA co-expression network',
  'α 多样性': 'Alpha diversity',
  'β 多样性': 'Beta diversity',
  '一体化单细胞分析': 'All-in-one single-cell analysis',
  '一体化空间分析': 'All-in-one spatial analysis',
  '一致区域': 'Consensus regions',
  '下载参考序列': 'Download reference sequences',
  '丰度热图': 'Abundance heat map',
  '主成分分析': 'Principal component analysis',
  '亚家族确认': 'Subfamily confirmation',
  '交叉验证与育种值预测': 'Cross-validation and breeding value prediction',
  '保守基序': 'Conserved motifs',
  '信号图': 'Signal plots',
  '修改共线性图': 'Revise synteny figure',
  '修改启动子图': 'Revise promoter figure',
  '修改进化树图': 'Revise tree figure',
  '候选基因家族表达': 'Candidate gene family expression',
  '共现网络': 'Co-occurrence network',
  '共线性分析': 'Synteny analysis',
  '分析报告': 'Analysis report',
  '功能富集': 'Functional enrichment',
  '功能富集（原有入口）': 'Functional enrichment (former entry)',
  '功能注释': 'Functional annotation',
  '功能谱': 'Functional profile',
  '区域注释': 'Region annotation',
  '区域计数': 'Region counts',
  '参考分类': 'Reference classification',
  '双细胞识别': 'Doublet detection',
  '合并分类结果': 'Merge classification results',
  '启动子提取': 'Promoter extraction',
  '图表': 'Figures',
  '基因定量': 'Gene quantification',
  '基因组准备': 'Genome preparation',
  '基因结构': 'Gene structure',
  '基因集富集': 'Gene set enrichment',
  '基因集富集分析': 'Gene set enrichment analysis',
  '基因集打分': 'Gene set scoring',
  '基因集排序检验': 'Gene set rank test',
  '基序富集': 'Motif enrichment',
  '多序列比对': 'Multiple sequence alignment',
  '家族成员鉴定': 'Family member identification',
  '导出浏览文件': 'Export for browsing',
  '差异区域': 'Differential regions',
  '差异物种（原有入口）': 'Differential taxa (former entry)',
  '差异甲基化区域': 'Differentially methylated regions',
  '差异表达': 'Differential expression',
  '差异表达（原有入口）': 'Differential expression (former entry)',
  '序列比对': 'Read alignment',
  '开放信号图': 'Accessibility signal plots',
  '成员精修': 'Member refinement',
  '批次校正': 'Batch correction',
  '拟混合样本': 'Pseudobulk samples',
  '拟混合样本（原有入口）': 'Pseudobulk samples (former entry)',
  '按编号提取序列': 'Extract sequences by ID',
  '提取最长转录本': 'Extract longest transcripts',
  '提取编码序列': 'Extract coding sequences',
  '提取蛋白序列': 'Extract protein sequences',
  '整理丰度表': 'Prepare abundance table',
  '整理基因型与表型': 'Prepare genotypes and phenotypes',
  '整理空间矩阵': 'Prepare spatial matrix',
  '整理表达矩阵': 'Prepare expression matrix',
  '整理输入文件': 'Organise input files',
  '染色体定位': 'Chromosome locations',
  '标准化与高变基因': 'Normalisation and highly variable genes',
  '标志基因': 'Marker genes',
  '样本质控': 'Sample QC',
  '比对区域图': 'Alignment region plot',
  '测序上游处理': 'Sequencing upstream processing',
  '测序分类': 'Read classification',
  '测序数据上游处理': 'Sequencing data upstream processing',
  '物种间共线性': 'Interspecies synteny',
  '甲基化热图': 'Methylation heat map',
  '直系同源': 'Orthologs',
  '空间区域识别': 'Spatial domains',
  '空间可变基因': 'Spatially variable genes',
  '空间质控': 'Spatial QC',
  '空间邻域图': 'Spatial neighbourhood graph',
  '简化序列名称': 'Simplify sequence names',
  '系统发育树': 'Phylogenetic tree',
  '组装与分箱': 'Assembly and binning',
  '组间差异表达': 'Differential expression between groups',
  '细胞分割与聚合': 'Cell segmentation and aggregation',
  '细胞分群': 'Cell clustering',
  '细胞类型注释': 'Cell type annotation',
  '细胞类型注释（原有入口）': 'Cell type annotation (former entry)',
  '细胞组成比较': 'Cell composition comparison',
  '细胞质控': 'Cell QC',
  '细胞通讯': 'Cell–cell communication',
  '结合信号图': 'Binding signal plots',
  '结构域注释': 'Domain annotation',
  '结果汇总（原有入口）': 'Results summary (former entry)',
  '综合图': 'Combined figure',
  '群落分析（原有入口）': 'Community analysis (former entry)',
  '群落组成': 'Community composition',
  '蛋白互作网络': 'Protein interaction network',
  '蛋白理化性质': 'Protein physicochemical properties',
  '表达分群': 'Expression clustering',
  '表达量表': 'Expression table',
  '覆盖度质控': 'Coverage QC',
  '规范注释文件': 'Normalise annotation file',
  '读段质控': 'Read QC',
  '轨迹与拟时序': 'Trajectory and pseudotime',
  '过滤蛋白序列': 'Filter protein sequences',
  '邻域富集': 'Neighbourhood enrichment',
  '顺式作用元件': 'Cis-acting elements',
  // The software a step names.
  'CLR + Spearman（本系统实现，NumPy/SciPy）': 'CLR + Spearman (implemented by this system, NumPy/SciPy)',
  '读取 HUMAnN 格式通路表（本系统实现，NumPy/SciPy）': 'Reads HUMAnN-format pathway tables (implemented by this system, NumPy/SciPy)',
  'ALDEx2 方法（本系统实现，NumPy/SciPy）': "ALDEx2's method (implemented by this system, NumPy/SciPy)",
  'NumPy/SciPy（本系统实现：整理、组成、α 与 β 多样性）':
    'NumPy/SciPy (implemented by this system: preparation, composition, alpha and beta diversity)',
  'NumPy（本系统实现：丰度表汇总）': 'NumPy (implemented by this system: a summary of the abundance table)',
  'RR-BLUP（本系统实现，R）': "RR-BLUP (this system's implementation, R)",
  'plink2 / NumPy（本系统实现）': "plink2 / NumPy (this system's implementation)",
  'NumPy / matplotlib（本系统实现）': 'NumPy / matplotlib (implemented by this system)',
  'α 多样性（scikit-bio 的定义，本系统实现，NumPy/SciPy）': "Alpha diversity (scikit-bio's definitions, implemented by this system, NumPy/SciPy)",
  'PCoA、PERMANOVA 与 PERMDISP（scikit-bio 的方法，本系统实现，NumPy/SciPy）':
    "PCoA, PERMANOVA and PERMDISP (scikit-bio's methods, implemented by this system, NumPy/SciPy)",
  'SciPy 层次聚类 / matplotlib（本系统实现）': 'SciPy hierarchical clustering / matplotlib (implemented by this system)',
  'Python（超几何检验，BH 校正）': 'Python (hypergeometric test, BH correction)',
  'STARsolo（STAR 2.7）/ kallisto | bustools': 'STARsolo (STAR 2.7) / kallisto | bustools',
  'fastp / MEGAHIT / Bowtie 2 / samtools / CONCOCT 方法分箱（本系统实现，scikit-learn）/ Prodigal / HMMER 3':
    'fastp / MEGAHIT / Bowtie 2 / samtools / CONCOCT-method binning (our implementation, scikit-learn) / Prodigal / HMMER 3',
  'Prodigal / HMMER 3（hmmsearch）': 'Prodigal / HMMER 3 (hmmsearch)',
  'Squidpy 方法（本系统实现，SciPy）': 'The Squidpy method (implemented by this system, SciPy)',
  '本系统实现（空间平滑的主成分 + Leiden，leidenalg）':
    'Implemented by this system (spatially smoothed principal components + Leiden, leidenalg)',
  "Moran's I（Squidpy 方法，本系统实现）": "Moran's I (the Squidpy method, implemented by this system)",
  '邻域富集（Squidpy 方法，本系统实现）': 'Neighbourhood enrichment (the Squidpy method, implemented by this system)',
  'matplotlib（本系统实现）': 'matplotlib (implemented by this system)',
  'Scanpy 标准化与高变基因方法（本系统实现，NumPy/SciPy）':
    "Scanpy's normalisation and highly variable gene methods (this system's implementation, NumPy/SciPy)",
  'scikit-learn PCA（ARPACK）': 'scikit-learn PCA (ARPACK)',
  'Harmony（harmonypy）': 'Harmony (harmonypy)',
  'UMAP（umap-learn，pynndescent）': 'UMAP (umap-learn, pynndescent)',
  'Leiden（leidenalg）/ Louvain（python-igraph）': 'Leiden (leidenalg) / Louvain (python-igraph)',
  'Leiden（leidenalg）': 'Leiden (leidenalg)',
  'Wilcoxon 秩和检验 / Welch t 检验 / 逻辑回归（本系统实现，SciPy/scikit-learn）':
    "Wilcoxon rank-sum test / Welch's t-test / logistic regression (this system's implementation, SciPy/scikit-learn)",
  'anndata / h5py / SciPy（本系统读取 10x 目录、10x .h5、.h5ad 与 CSV）':
    'anndata / h5py / SciPy (this system reads 10x folders, 10x .h5, .h5ad and CSV)',
  'anndata / h5py / SciPy（本系统读取 Space Ranger 目录、坐标文件与 .h5ad）':
    'anndata / h5py / SciPy (this system reads Space Ranger folders, coordinate files and .h5ad)',
  'Scanpy 质控方法（本系统实现，NumPy/SciPy）': "Scanpy's QC method (this system's implementation, NumPy/SciPy)",
  'Scrublet 方法（本系统实现，scikit-learn）': "Scrublet's method (this system's implementation, scikit-learn)",
  '本流程的分析步骤（依次运行）': "This workflow's analysis steps (run in sequence)",
  'Python（最近 TSS 注释）/ R': 'Python (nearest-TSS annotation) / R',
  '已知基序富集（自有扫描，Fisher 精确检验）': "Known-motif enrichment (own scan, Fisher's exact test)",
  'BLAST+ / DIAMOND / 锚点动态规划共线性（本流程实现，替代 MCScanX）':
    "BLAST+ / DIAMOND / anchor chaining by dynamic programming (this workflow's own, in place of MCScanX)",
  'GLAM2（MEME 套件作者的带空位基序搜索）': 'GLAM2 (gapped motif search from the MEME suite authors)',
  'Python（IUPAC 序列精确匹配）': 'Python (exact IUPAC sequence matching)',
  'R（hclust、heatmap）': 'R (hclust, heatmap)',
  'R（prcomp、cor）': 'R (prcomp, cor)',
  'R（相关性 / PCA）': 'R (correlation / PCA)',
  'R（超几何检验，BH 校正）': 'R (hypergeometric test, BH correction)',
  '正式 Python 入口；专项组件待环境验收': 'Python entry point; its specialised components await environment acceptance',
  'fastp / Bowtie 2（三字母比对）/ samtools / Python 甲基化提取':
    'fastp / Bowtie 2 (three-letter alignment) / samtools / Python methylation extraction',
  'Python（本系统实现，taxpasta 的标准化表格式）': "Python (implemented by this system, in taxpasta's standardised table form)",
  'Python / NumPy（本系统实现，按 lineage 汇总到分类等级）': 'Python / NumPy (implemented by this system, summing along the lineages to a rank)',
  // Parameters' labels.
  '蒙特卡洛抽样次数': 'Monte Carlo instances',
  '丰度表或结果目录': 'Abundance table or results folder',
  '显示的元件': 'Elements shown',
  '元件颜色': 'Element colours',
  '显示窗口（bp）': 'Window shown (bp)',
  '树文件（可选）': 'Tree file (optional)',
  '布局': 'Layout',
  '显示序列名': 'Show sequence names',
  '显示支持率': 'Show support values',
  '支持率阈值': 'Support threshold',
  '分组表（可选）': 'Group table (optional)',
  '外类群': 'Outgroup',
  '互作表': 'Interaction table',
  '编号对应表（可选）': 'ID mapping table (optional)',
  '分数阈值': 'Score threshold',
  '加入一级邻居': 'Add first neighbours',
  '注释表': 'Annotation table',
  '注释表格式': 'Annotation table format',
  '条目名称表（可选）': 'Term name table (optional)',
  'GO OBO 文件（可选）': 'GO OBO file (optional)',
  '背景基因列表（可选）': 'Background gene list (optional)',
  '序列文件（可选）': 'Sequence file (optional)',
  '编号列表文件（可选）': 'ID list file (optional)',
  '编号': 'IDs',
  '匹配方式': 'Matching',
  '比对文件（可选）': 'Alignment file (optional)',
  '区域起点': 'Region start',
  '区域终点': 'Region end',
  '坐标系': 'Coordinates',
  '参考序列编号': 'Reference sequence ID',
  '保守性指标': 'Conservation measure',
  '绘制方式': 'Plot style',
  '基因-条目对应文件': 'Gene-to-term file',
  "5' 端切除长度": "5' trim length",
  'BLAST E 值上限': 'BLAST E-value maximum',
  'BLAST 一致度下限（%）': 'BLAST identity minimum (%)',
  'BLAST 覆盖度下限': 'BLAST coverage minimum',
  'E 值上限': 'E-value maximum',
  'GO 注释文件': 'GO annotation file',
  'HMM 覆盖度下限': 'HMM coverage minimum',
  'MAFFT 策略': 'MAFFT strategy',
  'log2 倍数阈值': 'log2 fold-change threshold',
  '上游长度（bp）': 'Upstream length (bp)',
  '两种方法的合并方式': 'How the two methods combine',
  '中间文件保留天数': 'Days to keep intermediate files',
  '使用已知剪接位点': 'Use known splice sites',
  '元件表（可选）': 'Element table (optional)',
  '共线块最少锚点数': 'Minimum anchors per syntenic block',
  '去除相同序列': 'Remove identical sequences',
  '参考基因组': 'Reference genome',
  '基因列表': 'Gene list',
  '基因注释': 'Gene annotation',
  '基因组序列': 'Genome sequence',
  '基因组序列（可选）': 'Genome sequence (optional)',
  '基因组注释': 'Genome annotation',
  '基因长度表': 'Gene length table',
  '基因集文件': 'Gene set file',
  '基序数量': 'Number of motifs',
  '多个 HMM 的合并方式': 'How multiple HMMs combine',
  '家族 HMM 模型（可选）': 'Family HMM profile (optional)',
  '家族名称': 'Family name',
  '小数位数': 'Decimal places',
  '差异分析方法': 'Differential analysis method',
  '差异方向': 'Direction of change',
  '序列 E 值上限': 'Sequence E-value maximum',
  '建树方法': 'Tree method',
  '报告标题': 'Report title',
  '排除名单（可选）': 'Exclusion list (optional)',
  '显示分散重复': 'Show dispersed duplicates',
  '替换模型': 'Substitution model',
  '最低总计数': 'Minimum total count',
  '最低比对质量': 'Minimum mapping quality',
  '最大内含子长度': 'Maximum intron length',
  '最大宽度': 'Maximum width',
  '最小宽度': 'Minimum width',
  '最小模块基因数': 'Minimum module size',
  '最少出现比例': 'Minimum fraction of members',
  '最短蛋白长度': 'Minimum protein length',
  '最短读段长度': 'Minimum read length',
  '最长蛋白长度': 'Maximum protein length',
  '有分歧候选时': 'When candidates disagree',
  '条目最多基因数': 'Maximum genes per term',
  '条目最少基因数': 'Minimum genes per term',
  '校正 p 值阈值': 'Adjusted p-value threshold',
  '样本配置': 'Sample configuration',
  '模块合并高度': 'Module merge height',
  '每个基因的最多同源数': 'Maximum homologues per gene',
  '每条种子的最多命中数': 'Maximum hits per seed',
  '比对程序': 'Alignment program',
  '比较基因组序列（可选）': 'Comparison genome sequence (optional)',
  '比较基因组注释（可选）': 'Comparison genome annotation (optional)',
  '比较基因组转录本特征类型': 'Transcript feature type of the comparison genome',
  '汇总属性': 'Summary attribute',
  '注释文件': 'Annotation file',
  '注释文件（可选）': 'Annotation file (optional)',
  '相关系数': 'Correlation coefficient',
  '碱基质量阈值': 'Base quality threshold',
  '种子序列（可选）': 'Seed sequences (optional)',
  '结构域 E 值上限': 'Domain E-value maximum',
  '结构域 i-Evalue 上限': 'Domain i-Evalue maximum',
  '结构域覆盖度下限': 'Domain coverage minimum',
  '网络类型': 'Network type',
  '背景基因列表': 'Background gene list',
  '自动种子数': 'Number of automatic seeds',
  '自动识别接头': 'Detect adapters automatically',
  '蛋白序列（可选）': 'Protein sequences (optional)',
  '补充名单（可选）': 'Inclusion list (optional)',
  '计数特征': 'Feature to count',
  '计数表': 'Count table',
  '起点': 'Start point',
  '超快自展次数': 'Ultrafast bootstrap replicates',
  '转录本特征类型': 'Transcript feature type',
  '软阈值': 'Soft threshold',
  '迭代次数': 'Iterations',
  '通路注释文件': 'Pathway annotation file',
  '邻近重复的最大间隔基因数': 'Maximum intervening genes for proximal duplicates',
  '链特异性': 'Strandedness',
  '锚点间最大间隔基因数': 'Maximum intervening genes between anchors',
  '附加 HMM 模型（可选）': 'Additional HMM profiles (optional)',
  '随机种子': 'Random seed',
  '高变基因数': 'Number of highly variable genes',
  'AnnData 文件': 'AnnData file',
  'BAM 文件匹配': 'BAM file pattern',
  'MAG 结果目录': 'MAG results folder',
  '单拷贝标记基因 HMM 文件': 'Single-copy marker gene HMM file',
  'P 值阈值': 'P-value threshold',
  'PBAT 建库': 'PBAT library',
  'RRBS 建库': 'RRBS library',
  'TSS 上游范围': 'TSS upstream range',
  'TSS 下游范围': 'TSS downstream range',
  '上游结果目录': 'Upstream results folder',
  '两侧长度': 'Flank length',
  '丰度表': 'Abundance table',
  '主成分数': 'Number of principal components',
  '交叉验证折数': 'Cross-validation folds',
  '使用的主成分数': 'Principal components used',
  '使用的表示': 'Representation used',
  '倍数变化阈值': 'Fold-change threshold',
  '像素大小（微米）': 'Pixel size (µm)',
  '内参基因组': 'Spike-in genome',
  '分类等级': 'Taxonomic rank',
  '分类结果目录': 'Classification results folder',
  '分类软件': 'Classifier',
  '分组列': 'Grouping column',
  '分群分辨率': 'Clustering resolution',
  '分群列': 'Cluster column',
  '分群方法': 'Clustering method',
  '分辨率': 'Resolution',
  '功能丰度表': 'Functional abundance table',
  '区域宽度': 'Region width',
  '区域文件': 'Region file',
  '半径': 'Radius',
  '去除双细胞': 'Remove doublets',
  '参考基因组名称': 'Reference genome name',
  '双端测序': 'Paired-end sequencing',
  '合并丰度表': 'Merge abundance tables',
  '合并距离': 'Merge distance',
  '坐标类型': 'Coordinate type',
  '基因型文件': 'Genotype file',
  '基因型矩阵': 'Genotype matrix',
  '基因注释（GTF）': 'Gene annotation (GTF)',
  '基因表': 'Gene table',
  '处理组': 'Treatment group',
  '多样性指数': 'Diversity indices',
  '对照组': 'Control group',
  '展示位点数': 'Sites shown',
  '展示基因': 'Genes shown',
  '展示物种数': 'Taxa shown',
  '峰文件': 'Peak files',
  '峰识别软件': 'Peak caller',
  '差异结果': 'Differential results',
  '平滑': 'Smoothing',
  '建库方案': 'Library protocol',
  '归一化': 'Normalisation',
  '归一化方式': 'Normalisation mode',
  '性状': 'Trait',
  '打分方法': 'Scoring method',
  '批次列': 'Batch column',
  '拟混合计数表': 'Pseudobulk count table',
  '按群多数表决': 'Majority voting per cluster',
  '数据库表': 'Database sheet',
  '文库大小': 'Target library size',
  '最低出现比例': 'Minimum prevalence',
  '最低完整度（%）': 'Minimum completeness (%)',
  '最低覆盖深度': 'Minimum coverage depth',
  '最大基因集': 'Maximum gene set size',
  '最大缺失率': 'Maximum missing rate',
  '最大迭代次数': 'Maximum iterations',
  '最小基因集': 'Minimum gene set size',
  '最小甲基化差异': 'Minimum methylation difference',
  '最小等位基因频率': 'Minimum allele frequency',
  '最小距离': 'Minimum distance',
  '最少样本数': 'Minimum samples',
  '最少细胞数': 'Minimum cells',
  '最高污染度（%）': 'Maximum contamination (%)',
  '条件列': 'Condition column',
  '标志基因表': 'Marker gene table',
  'DESeq2（逐分组，拟混合样本）': 'DESeq2 (group by group, on pseudobulk samples)',
  'PAGA 与扩散拟时序 DPT（本系统实现，SciPy）': "PAGA and diffusion pseudotime DPT (this system's implementation, SciPy)",
  'decoupler 的 ulm / mlm / AUCell 方法（本系统实现，NumPy）':
    "decoupler's ulm / mlm / AUCell methods (this system's implementation, NumPy)",
  'limma cameraPR（预排序基因集检验）': 'limma cameraPR (pre-ranked gene-set test)',
  '在拟混合样本上逐个分组用 DESeq2 比较处理组与对照组（设计 ~ [batch +] 条件）；每组每个条件至少 2 个拟混合样本。':
    'Compares the treatment with the control group on the pseudobulk samples with DESeq2, group by group (design ~ [batch +] condition); each group needs at least 2 pseudobulk samples per condition.',
  '在每个分组内按组间差异表达的统计量为全部基因排序，用 limma cameraPR 检验用户基因集的整体上调或下调（fgsea 的预排序检验，以 cameraPR 代替）。':
    "Within each group, ranks every gene by the statistic of the group differential expression and tests whether each of the user's gene sets is up or down as a whole with limma cameraPR (the pre-ranked test that fgsea runs, done with cameraPR).",
  '基因集文件：GMT 格式（以 .gmt 结尾），或两列 gene,term 的 CSV/TSV 表。':
    'Gene set file: GMT (ending in .gmt), or a CSV/TSV table with the two columns gene,term.',
  '拟混合样本（decoupler 的计数求和方法，本系统实现）':
    "Pseudobulk (decoupler's summing of counts, this system's implementation)",
  '按样本与分组把原始计数逐基因相加，得到拟混合样本的计数表与样本表；细胞数过少的组合不汇总。':
    'Sums the raw counts gene by gene per sample and group into a pseudobulk count table and sample table; combinations with too few cells are left out.',
  '按用户的标志基因表为每个空间点打分（与单细胞注释相同的 score_genes 方法），取得分最高的细胞类型，领先不明显的记为 unassigned；不做 Tangram 单细胞参考映射。':
    "Scores each spot for each cell type of the user's marker table (the score_genes method, as the single-cell annotation does) and assigns the best-scoring type, or unassigned when it does not lead clearly; there is no Tangram mapping of a single-cell reference.",
  '按用户的标志基因表为每个细胞打分（score_genes 方法：标志基因的标准化表达均值减去同表达水平的对照基因均值），取得分最高的细胞类型，领先不明显的记为 unassigned；可按群多数表决。不使用 CellTypist 模型。':
    "Scores each cell for each cell type of the user's marker table (the score_genes method: the mean scaled expression of the markers minus that of control genes of the same expression level) and assigns the best-scoring type, or unassigned when it does not lead clearly; optionally by majority vote within each cluster. No CellTypist model is used.",
  '按用户的配体受体对照表，以发送组配体与接收组受体平均表达之积为得分，随机置换分组标签求 P 值（CellPhoneDB 的统计方法）；可只计入空间上相邻的细胞对。':
    "Scores each pair of the user's ligand–receptor table by the product of the ligand's mean expression in the sender group and the receptor's in the receiver group, with p-values from random permutations of the group labels (CellPhoneDB's statistical method); optionally counting only spatially neighbouring cells.",
  '按用户的配体受体对照表，以发送组配体与接收组受体平均表达之积为得分，随机置换细胞分组标签求 P 值（CellPhoneDB 的统计方法）。':
    "Scores each pair of the user's ligand–receptor table by the product of the ligand's mean expression in the sender group and the receptor's in the receiver group, with p-values from random permutations of the cells' group labels (CellPhoneDB's statistical method).",
  '标志基因打分（score_genes 方法，本系统实现，NumPy）':
    "Marker gene scoring (the score_genes method, this system's implementation, NumPy)",
  '用 decoupler 的 ulm、mlm 或 AUCell 方法为每个空间点的每个用户基因集打分（本系统以 NumPy 实现）。':
    "Scores each of the user's gene sets in each spot with decoupler's ulm, mlm or AUCell method (implemented by this system in NumPy).",
  '由近邻图计算 PAGA 分群连通图，从起点群出发计算扩散拟时序（DPT）。':
    'Builds the PAGA graph of the groups from the neighbour graph and computes the diffusion pseudotime (DPT) from the root group.',
  '细胞类型与标志基因的对照表（CSV 或 TSV，两列 cell_type,gene，每行一个标志基因）。':
    'Table of cell types and marker genes (CSV or TSV with the two columns cell_type,gene, one marker per row).',
  '细胞组成比较（quasi-binomial GLM / 卡方检验，本系统实现，SciPy）':
    "Cell composition comparison (quasi-binomial GLM / chi-square test, this system's implementation, SciPy)",
  '统计每个样本、每个条件中各分组的细胞数与比例；每个条件至少 2 个样本时按条件做 quasi-binomial GLM 检验，否则合并细胞做卡方检验（细胞不是独立重复，仅供参考）。':
    'Counts the cells of each group and their share per sample and per condition; with at least 2 samples per condition the conditions are compared with a quasi-binomial GLM, otherwise with a chi-square test on the pooled cells (cells are not independent replicates, so it is only indicative).',
  '配体与受体的对照表（CSV 或 TSV，两列 ligand,receptor）；复合体写作 A_B，按表达最低的亚基计。':
    'Table of ligands and receptors (CSV or TSV with the two columns ligand,receptor); a complex is written A_B and counts as its least expressed subunit.',
  '配体受体对照表': 'Ligand–receptor table',
  '配体受体打分（CellPhoneDB 统计方法，本系统实现，用户提供配对表）':
    "Ligand–receptor scoring (CellPhoneDB's statistical method, this system's implementation, on the user's pair table)",
  '随机置换细胞分组标签的次数，用于计算 P 值。': "How many random permutations of the cells' group labels give the p-values.",
  '校正 P 值阈值': 'Adjusted P-value threshold',
  '样本信息表': 'Sample information table',
  '样本分组表': 'Sample group table',
  '样本列': 'Sample column',
  '样本表': 'Sample sheet',
  '检验基因数': 'Genes tested',
  '检验方法': 'Test method',
  '每个位点最少基因数': 'Minimum genes per spot',
  '每个位点最少计数': 'Minimum counts per spot',
  '每个基因最少位点数': 'Minimum spots per gene',
  '每个基因最少细胞数': 'Minimum cells per gene',
  '每个细胞最多基因数': 'Maximum genes per cell',
  '每个细胞最少 UMI': 'Minimum UMIs per cell',
  '每个细胞最少基因数': 'Minimum genes per cell',
  '每群基因数': 'Genes per cluster',
  '比对软件': 'Aligner',
  '注释结果': 'Annotation results',
  '甲基化矩阵': 'Methylation matrix',
  '相关系数阈值': 'Correlation threshold',
  '着色列': 'Colour by column',
  '矩阵格式': 'Matrix format',
  '空间技术平台': 'Spatial technology platform',
  '空间数据': 'Spatial data',
  '空间权重': 'Spatial weight',
  '窄峰模式': 'Narrow peak mode',
  '类型列': 'Type column',
  '线粒体基因前缀': 'Mitochondrial gene prefix',
  '线粒体比例上限（%）': 'Maximum mitochondrial fraction (%)',
  '组内合并组装': 'Co-assemble within groups',
  '细胞类型列': 'Cell type column',
  '缩放上限': 'Maximum scaled value',
  '置换次数': 'Permutations',
  '胞嘧啶语境': 'Cytosine context',
  '表型文件': 'Phenotype file',
  '表型表': 'Phenotype table',
  '表达矩阵': 'Expression matrix',
  '读长': 'Read length',
  '起点群': 'Root cluster',
  '距离': 'Distance',
  '跳过去重': 'Skip deduplication',
  '转换方式': 'Transformation',
  '近邻数': 'Number of nearest neighbours',
  '邻居数': 'Number of spatial neighbours',
  '重复次数': 'Repeats',
  '限定空间邻近': 'Spatially adjacent only',
  '预期双细胞比例': 'Expected doublet rate',
  '高变基因方法': 'Highly variable gene method',
  // Parameters' help.
  '保留的最小 |Spearman 相关系数|（CLR 变换后）。': 'Smallest |Spearman correlation| (after the CLR transform) kept.',
  '通路丰度表：HUMAnN 的 pathabundance 格式（第一列 # Pathway，分层行为“通路|物种”），或第一列为通路、其后每列一个样本的普通表。':
    "Pathway abundance table: HUMAnN's pathabundance format (first column \"# Pathway\", stratified rows \"pathway|taxon\"), or a plain table with the pathway in the first column and one column per sample.",
  '每个样本的 Dirichlet 抽样次数（ALDEx2 的 mc.samples）。': "Dirichlet draws per sample (ALDEx2's mc.samples).",
  '物种丰度表或分类结果目录。': 'Taxon abundance table or folder of classification results.',
  '物种丰度表，或含 abundance.tsv 的结果目录（如合并分类结果、整理丰度表步骤的结果）。':
    'Taxon abundance table, or a results folder holding abundance.tsv (such as the results of the merge or abundance table steps).',
  '以逗号或空格分隔的元件名；不填时显示顺式元件步骤的全部元件':
    'Element names separated by commas or spaces; left empty, every element of the cis-element step is shown',
  '如 ABRE=#d62728,MYB=#1f77b4；未设置的元件使用默认配色':
    'Such as ABRE=#d62728,MYB=#1f77b4; elements not set take the default colours',
  '只显示起点前该长度内的区域和位点；0 表示整条启动子':
    'Shows only the region and sites within this length before the start; 0 means the whole promoter',
  'Newick 格式；不填时使用系统发育树步骤的结果': "In Newick format; left empty, the phylogeny step's tree is used",
  'rectangular：矩形；circular：环形': 'rectangular: rectangular; circular: circular',
  '只显示不低于该值的支持率（如 IQ-TREE 超快自展 95）':
    "Shows only support values at or above this (such as 95 for IQ-TREE's ultrafast bootstrap)",
  '“序列名<TAB>分组”，按分组为序列名和末端枝着色（最多 20 组）':
    '"sequence name<TAB>group": colours the names and terminal branches by group (at most 20 groups)',
  '以逗号或空格分隔的序列名；须在树中成单系群，以其所在枝的中点定根；不填时保持原树的根':
    'Sequence names separated by commas or spaces; they must form a clade of the tree, which is rooted at the middle of its branch; left empty, the tree keeps its root',
  'STRING 格式（protein1 protein2 … combined_score，空格或制表符分隔）或两列互作蛋白的表':
    'STRING format (protein1 protein2 … combined_score, space- or tab-separated) or a table of interacting proteins in two columns',
  '“家族编号<TAB>互作表编号”，如家族基因到 STRING 蛋白编号；不填时按名称完全一致匹配':
    '"family ID<TAB>interaction table ID", such as family genes to STRING protein IDs; left empty, names are matched exactly',
  '保留分数不低于该值的互作（STRING 的 combined_score 为 0–1000，400 为中等置信度）；没有分数的表不筛选':
    "Keeps interactions scoring at least this (STRING's combined_score runs 0–1000; 400 is medium confidence); a table without scores is not filtered",
  '加入与家族成员直接互作的其他蛋白，以及它们之间的互作':
    'Adds the other proteins that interact directly with family members, and the interactions among them',
  'eggNOG-mapper 的 annotations 表、InterProScan 的 TSV 结果，或“基因<TAB>条目[<TAB>名称]”的对应表；编号须与家族蛋白（或其转录本）编号一致':
    "An eggNOG-mapper annotations table, an InterProScan TSV result, or a \"gene<TAB>term[<TAB>name]\" table; the IDs must match the family proteins' (or their transcripts') IDs",
  'auto：按内容识别；eggnog：eggNOG-mapper；interproscan：InterProScan TSV；table：基因-条目对应表':
    'auto: recognised from the content; eggnog: eggNOG-mapper; interproscan: InterProScan TSV; table: gene-to-term table',
  '“条目<TAB>名称”，为条目补上名称': '"term<TAB>name", giving the terms their names',
  '如 go-basic.obo：给出 GO 条目的名称并分为 BP、MF、CC':
    'Such as go-basic.obo: names the GO terms and splits them into BP, MF and CC',
  '每行一个编号；留空时以注释表中有条目的全部基因为基因组背景':
    'One ID per line; left empty, every gene with a term in the annotation table is the genome background',
  '背景中少于该基因数的条目不做富集检验': 'Terms with fewer genes in the background are not tested for enrichment',
  '超几何检验经 Benjamini-Hochberg 校正后的显著性阈值':
    'Significance cutoff of the hypergeometric test after Benjamini-Hochberg adjustment',
  'FASTA 格式的蛋白或核酸序列；不填时使用基因组准备得到的蛋白序列':
    'Protein or nucleotide sequences in FASTA; left empty, the proteins from genome preparation are used',
  '每行一个编号（取第一列，# 开头的行为注释）': 'One ID per line (the first column; lines starting with # are comments)',
  '直接填写的编号，以空格、逗号或分号分隔；可与编号列表文件同时使用':
    'IDs typed in, separated by spaces, commas or semicolons; may be used together with the ID list file',
  'exact：编号与序列名称（第一个词）完全一致；prefix：序列名称以编号开头。编号只能是普通文本，不接受通配符或正则表达式':
    'exact: the ID equals the sequence name (its first word); prefix: the sequence name starts with the ID. IDs are plain text; wildcards and regular expressions are not accepted',
  '比对后的 FASTA；不填时使用多序列比对步骤的结果，其次是系统发育树步骤的比对':
    "An aligned FASTA; left empty, the multiple alignment step's result is used, else the phylogeny step's alignment",
  '从 1 开始计数，含起点': 'Counted from 1, inclusive',
  '含终点；0 表示到末尾；一次最多 400 列': 'Inclusive; 0 means to the end; at most 400 columns at a time',
  'alignment：比对列号；reference：参考序列的残基位置（含其间其他序列的插入）':
    "alignment: alignment column numbers; reference: residue positions of the reference sequence (with the other sequences' insertions between them)",
  '按参考序列坐标时必填；填写时表中另列出该序列的残基位置':
    "Required with reference coordinates; when given, the table also lists that sequence's residue positions",
  'entropy：香农熵（比特，越低越保守）；identity：最常见残基占全部序列的比例':
    'entropy: Shannon entropy (bits, lower is more conserved); identity: the share of all sequences carrying the most common residue',
  'logo：序列标识图；bars：保守性柱状图': 'logo: sequence logo; bars: conservation bars',
  'mafft：MAFFT；muscle：MUSCLE 5；clustalo：Clustal Omega': 'mafft: MAFFT; muscle: MUSCLE 5; clustalo: Clustal Omega',
  '仅用于 MAFFT：auto 自动选择；linsi 为 L-INS-i（局部配对，最准确）；ginsi 为 G-INS-i；fftns 为 FFT-NS-2（最快）':
    'MAFFT only: auto chooses by itself; linsi is L-INS-i (local pairs, the most accurate); ginsi is G-INS-i; fftns is FFT-NS-2 (the fastest)',
  '每个位点的空间邻居数（grid：六边形网格 6，方形网格 4）。':
    'Spatial neighbours per spot (grid: 6 on a hexagonal lattice, 4 on a square one).',
  'generic 坐标下的邻域半径（与坐标同一单位），0 表示按邻居数。':
    "The neighbourhood radius for generic coordinates (in the coordinates' unit); 0 means by the number of neighbours.",
  '检验的基因数：先取高变基因，其余按方差。': 'Genes tested: the highly variable ones first, then by variance.',
  '置换检验的次数；0 表示只用正态近似。': 'Number of permutations; 0 uses the normal approximation only.',
  '在 UMAP 上着色展示并画入点图的基因。': 'Genes shown coloured on the UMAP and in the dot plot.',
  '表达矩阵（10x 目录、10x .h5、.h5ad、CSV、Cell Ranger 输出目录，或每个样本一个子目录的文件夹）；选择上游步骤时自动取其结果。':
    'Expression matrix (a 10x folder, 10x .h5, .h5ad, CSV, a Cell Ranger output folder, or a folder with one subfolder per sample); taken from the upstream step when it is chosen.',
  '空间表达数据（Space Ranger 目录、带坐标文件的 10x 目录或 .h5，或含 obsm["spatial"] 的 .h5ad）；选择分割步骤时自动取其结果。':
    'Spatial expression data (a Space Ranger folder, a 10x folder or .h5 with a coordinates file, or an .h5ad with obsm["spatial"]); taken from the segmentation step when it is chosen.',
  '每个样本的分组信息（CSV：sample,condition[,batch]；batch 缺省为样本名），可留空；填写时须列出矩阵中的每个样本。':
    "Each sample's grouping (CSV: sample,condition[,batch]; batch defaults to the sample name); may be left empty; when given, it must list every sample of the matrix.",
  '每种细胞类型的标志基因，格式同细胞类型注释步骤的标志基因表；CellTypist 模型在本系统中不可用。':
    "The marker genes of each cell type, in the format of the cell type annotation step's marker table; CellTypist models are not available on this system.",
  '拟混合样本的样本信息（拟混合样本步骤的 pseudobulk_samples.tsv）。': "The pseudobulk samples' information (pseudobulk_samples.tsv of the pseudobulk step).",
  '基因与功能条目的对应表（制表符分隔：基因、条目编号、条目名称），基因名须与基因表一致；不联网下载物种注释包。':
    'The table of genes and functional terms (tab-separated: gene, term id, term name), with the gene names of the gene table; no organism annotation package is downloaded.',
  '样本分组表（CSV：sample_id,group）；样本名须与上游结果中的样本一致。':
    'Sample groups (CSV: sample_id,group); the sample names must match the samples of the upstream result.',
  '要注释的差异甲基化区域（dmr.tsv 或 BED）。': 'The differentially methylated regions to annotate (dmr.tsv or BED).',
  '上游流程的结果目录（含 libraries.tsv），从中读取各文库的 bigWig；只有 BAM 的文库用 bamCoverage 生成。':
    "The upstream pipeline's results folder (with libraries.tsv), where each library's bigWig is read; for a library with only a BAM, bamCoverage makes one.",
  '以区域中心绘制信号的区域（BED）；留空时只绘制基因 TSS。': "Regions whose signal is plotted around their centres (BED); left empty, only the gene TSSs are plotted.",
  '基因注释（GTF），用于绘制基因 TSS 两侧的信号；留空时只绘制区域。': 'Gene annotation (GTF), for the signal on either side of the gene TSSs; left empty, only the regions are plotted.',
  '输入目录中的基因与条目对应表（如 GO 注释）：基因<TAB>条目编号[<TAB>名称]，基因用 GTF 的 gene_id 或 gene_name。':
    "Table of genes and terms in the input folder (such as GO annotation): gene<TAB>term id[<TAB>name], genes named by the GTF's gene_id or gene_name.",
  '50 到 10000': '50 to 10000',
  'DESeq2（Wald 检验，需整数计数，结果含 baseMean 与 normalized_counts.tsv）或 edgeR（准似然 F 检验，可用非整数计数，结果含 logCPM 与 normalized_cpm.tsv）':
    'DESeq2 (Wald test; needs whole-number counts; results give baseMean and normalized_counts.tsv) or edgeR (quasi-likelihood F test; accepts fractional counts; results give logCPM and normalized_cpm.tsv)',
  'GFF3 中转录本所用的特征类型（第三列）': 'The GFF3 feature type (third column) used for transcripts',
  'GFF3 注释文件（输入目录中的文件名）': 'GFF3 annotation file (a file name in the input folder)',
  'GTF 第 3 列中参与计数的特征类型': 'The feature type in GTF column 3 that is counted',
  'IQ-TREE 模型；MFP 表示由 ModelFinder 自动选择，报告写出选中的模型':
    'IQ-TREE model; MFP lets ModelFinder choose, and the report names the model chosen',
  'WGCNA 网络类型': 'The WGCNA network type',
  'all 为上调与下调基因合并，up 仅上调，down 仅下调': 'all takes up- and down-regulated genes together, up only up-regulated, down only down-regulated',
  'continue：按合并结果继续；stop：写出候选表后停止，等待人工确认':
    'continue: go on with the merged result; stop: write the candidate table and stop for a manual check',
  'hmmsearch 全序列 E 值上限': 'hmmsearch full-sequence E-value maximum',
  'hmm_plus_blast：以 HMM 为主，HMM 找到的全部计入，BLAST 另外找到且 HMM 报告有该结构域（未达阈值）的也计入；intersection：两种方法都支持才计入，BLAST 的种子只是 HMM 得分最高的几条，分化大的家族会丢掉大半成员（真实的 fn3 家族 98 个只剩 35 个）；union：任一方法支持即计入，召回最全，但 BLAST 经种子的其他结构域找到的蛋白也会计入；hmm：只用 HMM，丢掉只被 BLAST 找到的成员；blast：只用 BLAST，丢掉与种子差异大的成员。报告列出每种方式的成员数':
    "hmm_plus_blast: the HMM leads; everything it finds counts, and so does what BLAST finds besides in which the HMM reports the domain below its thresholds; intersection: only what both methods support counts, and as the BLAST seeds are only the best few HMM hits, a divergent family loses most of its members (the real fn3 family keeps 35 of 98); union: what either method supports counts, the fullest recall, but proteins BLAST finds through a seed's other domains count too; hmm: the HMM alone, losing members only BLAST finds; blast: BLAST alone, losing members far from the seeds. The report gives the members each mode would keep",
  'transcript：转录起始；cds：起始密码子': 'transcript: transcription start; cds: start codon',
  'union：任一模型命中即可；intersection：须命中所有模型': 'union: a hit to any profile is enough; intersection: must hit every profile',
  '不填时使用基因组准备的注释': 'Left empty, the annotation from genome preparation is used',
  '不填时使用基因组准备的结果': 'Left empty, the result of genome preparation is used',
  '不填时使用鉴定得到的家族蛋白': 'Left empty, the family proteins found by identification are used',
  '低于该 Phred 质量的碱基视为不合格（fastp -q）': 'Bases below this Phred quality count as unqualified (fastp -q)',
  '修剪后短于该长度的读段被丢弃（fastp -l）': 'Reads shorter than this after trimming are discarded (fastp -l)',
  '全蛋白互相比对默认用 DIAMOND（较快）': 'All-against-all protein alignment uses DIAMOND by default (faster)',
  '再加入注释的 HMM 文件': 'An additional HMM file for the annotation',
  '制表符分隔：元件名、IUPAC 序列、功能；不填时使用流程自带的元件表':
    "Tab-separated: element name, IUPAC sequence, function; left empty, the workflow's own element table is used",
  '双端数据按序列识别并去除接头；关闭后单端数据不再修剪接头':
    'For paired-end data, adapters are detected from the sequences and removed; when off, single-end data are not adapter-trimmed',
  '可选：与基因列表一起使用的背景基因，每行一个；留空时为注释中的全部基因':
    'Optional: background genes used with the gene list, one per line; left empty, all genes in the annotation',
  '可选：基因<TAB>外显子长度；留空时使用本流程基因定量得到的长度':
    "Optional: gene<TAB>exon length; left empty, the lengths from this workflow's gene quantification are used",
  '可选：输入目录中的基因列表，每行一个基因编号；留空时使用差异分析的差异基因':
    'Optional: a gene list in the input folder, one gene ID per line; left empty, the differential genes of the differential analysis are used',
  '可选：输入目录中的基因计数表（首列基因、每个样本一列）；留空时使用本流程基因定量的结果':
    "Optional: a gene count table in the input folder (genes in the first column, one column per sample); left empty, this workflow's gene quantification result is used",
  '可选：输入目录中的基因计数表（首列基因、每个样本一列；featureCounts 的原始输出也可直接使用，其注释列与 HTSeq 的 __no_feature 等汇总行不作为基因）；留空时使用本流程基因定量的结果':
    "Optional: a gene count table in the input folder (genes in the first column, one column per sample; featureCounts' raw output may be used as it is, its annotation columns and HTSeq's summary rows such as __no_feature are not taken as genes); left empty, the workflow's own gene quantification is used",
  '同源搜索使用 BLAST+ 的 blastp 或 DIAMOND': 'Homology search with BLAST+ blastp or DIAMOND',
  '同源比对的 E 值上限': 'E-value maximum of the homology alignment',
  '基因组 FASTA 文件（输入目录中的文件名）': 'Genome FASTA file (a file name in the input folder)',
  '基序须出现在的成员比例': 'Fraction of members the motif must occur in',
  '家族结构域覆盖模型长度的最小比例（0 到 1）': 'Minimum fraction of the profile length covered by the family domain (0 to 1)',
  '差异基因需达到的 |log2 倍数变化|。大于 0 时作为检验的阈值（DESeq2 lfcThreshold、edgeR glmTreat），检验的是“变化超过该倍数”，而非检验后再筛选，因此更严格；0 表示只按校正 p 值判定':
    'The |log2 fold change| a differentially expressed gene must reach. Above 0 it is the threshold of the test (DESeq2 lfcThreshold, edgeR glmTreat): the test asks whether the change exceeds it, rather than filtering after the test, and so is stricter; 0 judges by the adjusted p-value alone',
  '已有的蛋白 FASTA；不填时由注释和基因组翻译得到': 'An existing protein FASTA; left empty, proteins are translated from the annotation and genome',
  '已知家族成员的蛋白 FASTA；不填时取 HMM 得分最高的候选作种子': 'Protein FASTA of known family members; left empty, the top-scoring HMM candidates serve as seeds',
  '序列完全相同的成员只保留一个': 'Members with identical sequences are kept only once',
  '所有样本计数之和低于该值的基因不参与检验': 'Genes whose counts summed over all samples fall below this are not tested',
  '按方差选取的基因数': 'Number of genes chosen by variance',
  '按该 GTF 属性把特征汇总为基因': 'Features are summed to genes by this GTF attribute',
  '搜索中间文件（search/）保留的天数；0 表示运行结束即删除': "Days the search's intermediate files (search/) are kept; 0 deletes them when the run ends",
  '文库链特异性：unstranded 非链特异，forward 正链，reverse 反链（如 dUTP 文库）':
    'Library strandedness: unstranded, forward (sense strand) or reverse (antisense, e.g. dUTP libraries)',
  '最多寻找的基序个数（1 到 50）': 'Largest number of motifs to find (1 to 50)',
  '未提供种子序列时，取 HMM 得分最高的前几个候选': 'Without seed sequences, how many of the top-scoring HMM candidates to take',
  '校正后 p 值低于该值视为显著': 'Adjusted p-values below this count as significant',
  '校正后 p 值低于该值视为显著；DESeq2 的独立过滤也按该值选择过滤强度':
    "Adjusted p-values below this count as significant; DESeq2's independent filtering also chooses its strength by this value",
  '样本间相关的计算方法': 'How the correlation between samples is computed',
  '模块至少包含的基因数': 'Fewest genes a module contains',
  "每条读段 5' 端固定切除的碱基数，0 为不切除": "Bases trimmed from the 5' end of every read; 0 trims none",
  '每行一个要从家族去除的蛋白编号': 'Protein IDs to remove from the family, one per line',
  '每行一个要加入家族的蛋白编号': 'Protein IDs to add to the family, one per line',
  '每轮无改进即停止的迭代数': 'Iterations without improvement after which a round stops',
  '比对一致度不低于此百分比': 'Alignment identity at least this percentage',
  '比对允许的最长内含子（bp）；0 表示自动：取注释中最长内含子的 1.5 倍，注释中没有内含子时用 HISAT2 自身的默认值（500000）':
    "Longest intron allowed in an alignment (bp); 0 means automatic: 1.5 times the annotation's longest intron, or HISAT2's own default (500000) when the annotation has no introns",
  '比对质量低于该值的读段不计数': 'Reads with a mapping quality below this are not counted',
  '比对长度占种子序列长度的最小比例（0 到 1）': 'Minimum fraction of the seed sequence length covered by the alignment (0 to 1)',
  '特征基因相异度低于该值的模块合并': 'Modules whose eigengene dissimilarity is below this are merged',
  '报告中的家族名称，不填时取 HMM 模型的名称；填 SBP 时同时搜索内置 SBP 模型':
    "The family's name in the report; left empty, the HMM profile's name is used; SBP also searches the built-in SBP profile",
  '用注释中的内含子作为 HISAT2 的已知剪接位点': 'Introns from the annotation serve as known splice sites for HISAT2',
  '短于此长度（氨基酸）的蛋白不进入后续分析': 'Proteins shorter than this (amino acids) are left out of the analysis',
  '第二个物种的 GFF3': 'GFF3 of the second species',
  '第二个物种的基因组 FASTA': 'Genome FASTA of the second species',
  '结构域独立 E 值不大于此值才计为命中': 'A domain counts as a hit only if its independent E-value is at most this',
  '结构域覆盖模型长度的最小比例（0 到 1）': 'Minimum fraction of the profile length covered by the domain (0 to 1)',
  '背景中基因多于该数的条目不检验': 'Terms with more genes than this in the background are not tested',
  '背景中基因少于该数的条目不检验': 'Terms with fewer genes than this in the background are not tested',
  '至少 1000；0 表示不做': 'At least 1000; 0 for none',
  '要搜索的蛋白 FASTA；不填时使用基因组准备的结果': 'Protein FASTA to search; left empty, the result of genome preparation is used',
  '输入目录中的 GTF 注释，需含 exon 记录与 gene_id': 'GTF annotation in the input folder, with exon records and gene_id',
  '输入目录中的候选基因（基因家族成员）列表，每行一个基因编号': 'List of candidate genes (gene family members) in the input folder, one gene ID per line',
  '输入目录中的参考基因组 FASTA': 'Reference genome FASTA in the input folder',
  '输入目录中的基因与 GO 条目对应表：基因<TAB>GO 编号[<TAB>名称]': 'Table of genes and GO terms in the input folder: gene<TAB>GO ID[<TAB>name]',
  '输入目录中的基因与基因集对应表：基因<TAB>基因集编号[<TAB>名称]': 'Table of genes and gene sets in the input folder: gene<TAB>gene set ID[<TAB>name]',
  '输入目录中的基因与条目对应表：基因<TAB>条目编号[<TAB>名称]': 'Table of genes and terms in the input folder: gene<TAB>term ID[<TAB>name]',
  '输入目录中的基因与通路对应表：基因<TAB>通路编号[<TAB>名称]': 'Table of genes and pathways in the input folder: gene<TAB>pathway ID[<TAB>name]',
  '输入目录中的样本配置文件（YAML 或 JSON，见输入模板 sample_configuration）':
    'Sample configuration file in the input folder (YAML or JSON; see the input template sample_configuration)',
  '输入目录中的样本配置文件（YAML 或 JSON，见输入模板 sample_configuration）。样本写有 batch（批次）或配对列 pair、subject、patient（三选一，同一受试者的样本取值相同）时，设计为 ~ batch + group 或 ~ subject + group（DESeq2 与 edgeR 相同），报告写明公式；这些列须每个样本都填写或都不填写，与分组完全重合（如每个批次只含一个分组）时无法估计':
    'The sample configuration file in the input folder (YAML or JSON; see the input template sample_configuration). When samples give batch or one pairing column, pair, subject or patient (the same value for samples of one subject), the design is ~ batch + group or ~ subject + group (alike for DESeq2 and edgeR), and the report gives the formula; such a column must be filled for every sample or for none, and cannot be estimated when it coincides with the groups (such as one group per batch)',
  '邻接矩阵的软阈值 power；0 为按无标度拟合自动选择': 'Soft-threshold power of the adjacency matrix; 0 picks it automatically by scale-free fit',
  '要鉴定的家族的 HMM 文件（如该家族的 Pfam 模型）；提供后只用它搜索，家族名称填 SBP 时再加内置 SBP 模型。不提供时用内置 SBP 模型，只能鉴定 SBP 家族：内置模型由一条 SBP-box 共有序列及据其模拟的 24 条成员训练，不是由真实蛋白训练，鉴定真实物种的 SBP 家族时建议提供 Pfam 的 SBP 模型':
    "The HMM file of the family to identify (such as the family's Pfam profile); given, it alone is searched, with the built-in SBP profile added when the family name is SBP. Without it the built-in SBP profile is used and only the SBP family can be identified: the built-in profile was trained on one SBP-box consensus sequence and 24 members simulated from it, not on real proteins, so for a real species' SBP family give Pfam's SBP profile",
  '0 不区分链，1 同向，2 反向。': '0 unstranded, 1 stranded, 2 reversely stranded.',
  'Harmony 的最大迭代次数。': 'Maximum number of Harmony iterations.',
  'Leiden 分辨率。': 'Leiden resolution.',
  'PERMANOVA 与 PERMDISP 的置换次数；为 0 时不计算 P 值。': 'Number of permutations of PERMANOVA and PERMDISP; with 0 no p-value is computed.',
  'SpatialData 目录（.zarr）。': 'SpatialData folder (.zarr).',
  'UMAP 中点之间的最小距离。': 'Minimum distance between points in the UMAP.',
  'UMI 少于此数的细胞被过滤。': 'Cells with fewer UMIs than this are filtered out.',
  'grid 适用于 Visium 网格，generic 适用于单细胞分辨率数据。': 'grid suits Visium grids, generic suits data at single-cell resolution.',
  '上一步得到的 AnnData（.h5ad）；未选择前序步骤时填写服务器上的文件。':
    'The AnnData (.h5ad) from the previous step; without a preceding step, give a file on the server.',
  '样本表（CSV：sample_id,group，或上游流程的样本表）。': "Sample sheet (CSV: sample_id,group, or the upstream pipeline's sample sheet).",
  '上游流程的结果目录。': "The upstream pipeline's results folder.",
  '上游流程的结果目录（含 Bismark 或 MethylDackel 的甲基化结果）。':
    "The upstream pipeline's results folder (with the Bismark or MethylDackel methylation results).",
  '上游流程的结果目录，从中查找各样本的 BAM。': "The upstream pipeline's results folder, where each sample's BAM is looked for.",
  '上游流程的结果目录；选择上游步骤时自动取其结果。': "The upstream pipeline's results folder; taken from the upstream step when it is chosen.",
  '交叉验证的折数。': 'Number of cross-validation folds.',
  '交叉验证的重复次数。': 'Number of cross-validation repeats.',
  '以峰中心为准截取的宽度（bp）。': 'Width taken around the peak centre (bp).',
  '位点甲基化水平矩阵。': 'Matrix of methylation levels per site.',
  '低于此完整度的 MAG 被标记。': 'MAGs below this completeness are flagged.',
  '保留的最大校正 P 值。': 'Largest adjusted P-value kept.',
  '分辨率越高，群越多。': 'The higher the resolution, the more clusters.',
  '切片图着色所依据的列。': 'The column the section plots are coloured by.',
  '划分折的随机种子，使结果可重复。': 'Random seed for splitting the folds, so that results can be repeated.',
  '判定差异位点的 P 值上限。': 'P-value maximum for calling a differential site.',
  '判定差异的 |log2 倍数变化| 下限。': '|log2 fold change| minimum for calling a difference.',
  '判定差异的校正 P 值上限。': 'Adjusted P-value maximum for calling a difference.',
  '判定差异的甲基化水平差异下限（0 到 1）。': 'Methylation level difference minimum for calling a difference (0 to 1).',
  '区域两侧展示的长度（bp）。': 'Length shown on either side of a region (bp).',
  '区域划分的分辨率。': 'Resolution of the domain partition.',
  '区域注释的结果表。': 'Result table of the region annotation.',
  '区域计数表。': 'Region count table.',
  '参考基因组（FASTA）。': 'Reference genome (FASTA).',
  '只计入空间上相邻的细胞对。': 'Only count cell pairs that are adjacent in space.',
  '启动子区域在 TSS 上游的长度（bp）。': 'Length of the promoter region upstream of the TSS (bp).',
  '启动子区域在 TSS 下游的长度（bp）。': 'Length of the promoter region downstream of the TSS (bp).',
  'BAM 文件名模式（如 bam/*.bam）：在上游结果目录中匹配，未用上游结果时在输入文件夹中匹配，文件名去掉 .bam 即样本名；须有索引（.bai）。留空时按上游结果的 libraries.tsv 读取。':
    "BAM file name pattern (such as bam/*.bam): matched in the upstream results folder, or in the input folder without upstream results; a file's name without .bam is its sample name, and each needs its index (.bai). Left empty, the upstream result's libraries.tsv is read.",
  '样本表（CSV）：sample_id,group 两列，或上游流程的样本表；样本名须与文库名（或 BAM 文件名去掉 .bam）一致。':
    "Sample sheet (CSV): the two columns sample_id,group, or the upstream pipeline's sample sheet; sample names must match the library names (or the BAM file names without .bam).",
  '样本分组表（CSV：sample_id,group），或上游流程的样本表；样本名须与计数表的列名一致。':
    "Sample group table (CSV: sample_id,group), or the upstream pipeline's sample sheet; sample names must match the count table's column names.",
  '|log2 倍数变化| 的阈值：大于 0 时作为检验的原假设（DESeq2 lfcThreshold），而非检验后再筛选；0 表示只按校正 P 值判定。':
    '|log2 fold change| threshold: above 0 it is the null hypothesis tested (DESeq2 lfcThreshold), not a filter after the test; 0 calls differences by the adjusted P-value alone.',
  '在少于此数的位点中表达的基因被过滤。': 'Genes expressed in fewer spots than this are filtered out.',
  '在少于此数的细胞中表达的基因被过滤。': 'Genes expressed in fewer cells than this are filtered out.',
  '在少于此比例的样本中出现的物种被过滤。': 'Taxa present in a smaller fraction of samples than this are filtered out.',
  '在每个群内按多数表决统一细胞类型。': 'Unify cell types within each cluster by majority vote.',
  '在组织切片上着色展示的基因。': 'Genes shown as colour on the tissue section.',
  '基因型：VCF（可为 .vcf.gz），或 PLINK 文件组（.bed/.bim/.fam 或 .ped/.map，选其中任一文件）。':
    'Genotypes: a VCF (may be .vcf.gz), or a set of PLINK files (.bed/.bim/.fam or .ped/.map; choose any one of them).',
  '基因数多于此值的基因集不检验。': 'Gene sets with more genes than this are not tested.',
  '基因数少于此值的基因集不检验。': 'Gene sets with fewer genes than this are not tested.',
  '基因注释（GTF）。': 'Gene annotation (GTF).',
  '基因集活性的打分方法。': 'Scoring method of gene set activity.',
  '处理组名称。': 'Name of the treatment group.',
  '处理组的名称。': 'Name of the treatment group.',
  '组装与分箱的结果目录（其中 bins/ 下的分箱 FASTA），或一个分箱 FASTA 文件夹。':
    'The assembly and binning results folder (its bin FASTA files under bins/), or a folder of bin FASTA files.',
  '输入目录中的单拷贝标记基因集（HMMER 3 格式的 HMM 文件，如细菌通用单拷贝标记基因集）；分箱质量评估（run_binqc）需要。':
    'A single-copy marker gene set in the input folder (an HMM file in HMMER 3 format, such as a bacterial universal single-copy marker set); needed by the bin quality check (run_binqc).',
  '输入目录中的单拷贝标记基因集（HMMER 3 格式的 HMM 文件，如细菌通用单拷贝标记基因集）；模型都带收集阈值（GA）时按其判定，否则按 E 值。':
    "A single-copy marker gene set in the input folder (an HMM file in HMMER 3 format, such as a bacterial universal single-copy marker set); the models' gathering cutoffs (GA) are applied when every model has one, the E-value otherwise.",
  '富集结果的校正 P 值上限。': 'Adjusted P-value maximum of the enrichment results.',
  '对照组名称。': 'Name of the control group.',
  '对照组的名称。': 'Name of the control group.',
  '导出图像的像素大小。': 'Pixel size of the exported images.',
  '差异区域注释表。': 'Annotation table of the differential regions.',
  '差异检验方法。': 'Differential test method.',
  '差异表达结果表。': 'Table of differential expression results.',
  '已分群的 AnnData。': 'Clustered AnnData.',
  '已注释的 AnnData。': 'Annotated AnnData.',
  '报告首页的标题。': "Title on the report's first page.",
  '拟时序的起点群；留空时取 PAGA 图中度最小的群。': 'Cluster where pseudotime starts; left empty, the cluster of lowest degree in the PAGA graph.',
  '拟混合样本的信息表。': 'Information table of the pseudobulk samples.',
  '拟混合样本的计数表。': 'Count table of the pseudobulk samples.',
  '按上样细胞数估计的双细胞比例。': 'Doublet rate expected from the number of cells loaded.',
  '按平均丰度展示的前若干物种。': 'Top taxa by mean abundance to show.',
  '按方差取前若干位点。': 'Top sites by variance to take.',
  '按此列分别汇总。': 'Summed separately by this column.',
  '按此列推断配体受体通讯。': 'Ligand–receptor communication is inferred by this column.',
  '按此列汇总。': 'Summed by this column.',
  '按片段而不是读段计数。': 'Count fragments instead of reads.',
  '按相邻位点平滑甲基化水平（适用于全基因组数据）。': 'Smooth methylation levels over neighbouring sites (for whole-genome data).',
  '整理后的基因型矩阵。': 'The prepared genotype matrix.',
  '整理后的表型表。': 'The prepared phenotype table.',
  '是否从后续分析中去除判定为双细胞的细胞。': 'Whether cells called as doublets are removed from further analysis.',
  '未使用上游结果时，直接给出各样本的峰文件（narrowPeak / broadPeak / BED）。':
    "Without upstream results, each sample's peak file given directly (narrowPeak / broadPeak / BED).",
  '构建 PAGA 图所依据的分群。': 'The clustering the PAGA graph is built on.',
  '构建近邻图所用的主成分数。': 'Principal components used to build the neighbour graph.',
  '构建近邻图时每个细胞的近邻数。': 'Neighbours of each cell in the neighbour graph.',
  '标志基因或空间可变基因表。': 'Table of marker genes or spatially variable genes.',
  '标志基因结果，用于点图。': 'Marker gene results, for the dot plot.',
  '标明样本的列。': 'The column that names samples.',
  '样本信息表。': 'Sample information table.',
  '样本分组信息。': 'Sample group information.',
  '样本分组信息（CSV：sample_id,group）。': 'Sample group information (CSV: sample_id,group).',
  '样本间距离。': 'Distance between samples.',
  '检测到的基因多于此数的细胞被视为多细胞并过滤。': 'Cells with more detected genes than this are taken as multiplets and filtered out.',
  '检测到的基因少于此数的位点被过滤。': 'Spots with fewer detected genes than this are filtered out.',
  '检测到的基因少于此数的细胞被过滤。': 'Cells with fewer detected genes than this are filtered out.',
  '检验邻域富集所依据的列。': 'The column neighbourhood enrichment is tested by.',
  '次等位基因频率低于此值的标记被过滤（plink2 --maf）。': 'Markers with a minor allele frequency below this are filtered out (plink2 --maf).',
  '每个位点标准化后的总计数。': 'Total count of each spot after normalisation.',
  '每个细胞标准化后的总计数。': 'Total count of each cell after normalisation.',
  '每个群输出的标志基因数。': 'Marker genes written for each cluster.',
  '比较所依据的列。': 'The column the comparison is made by.',
  '比较所依据的细胞注释列。': 'The cell annotation column the comparison is made by.',
  '比较组成所依据的实验条件列。': 'The experimental condition column the composition is compared by.',
  '汇总到的分类等级。': 'Taxonomic rank to summarise at.',
  '测序分类的结果目录（其中 profile/<分类软件>/ 下的各样本文件），或直接存放各样本 Kraken 2 报告（*.kraken2.report）或 MetaPhlAn 谱（*.metaphlan.tsv）的目录。':
    "The read classification's results folder (each sample's files under its profile/<classifier>/), or a folder holding each sample's Kraken 2 report (*.kraken2.report) or MetaPhlAn profile (*.metaphlan.tsv) itself.",
  '点图与 UMAP 着色所依据的列。': 'The column the dot plot and UMAP are coloured by.',
  '热图中的物种数。': 'Number of taxa in the heat map.',
  '物种丰度表。': 'Taxon abundance table.',
  '物种丰度表（行为物种，列为样本）。': 'Taxon abundance table (taxa in rows, samples in columns).',
  '用于降维的高变基因数目。': 'Number of highly variable genes used for dimensionality reduction.',
  '相距不超过此距离（bp）的峰合并为一个区域。': 'Peaks no more than this distance apart (bp) merge into one region.',
  '社区发现算法。': 'Community detection algorithm.',
  '空间表达数据。': 'Spatial expression data.',
  '空间邻域在区域划分中的权重（0 到 1）。': 'Weight of the spatial neighbourhood in the domain partition (0 to 1).',
  '线粒体基因名的前缀（人 MT-，小鼠 mt-）。': 'Prefix of mitochondrial gene names (human MT-, mouse mt-).',
  '线粒体基因读数占比高于此值的细胞被过滤。': 'Cells with a larger fraction of mitochondrial reads than this are filtered out.',
  '线粒体读数占比高于此值的位点被过滤。': 'Spots with a larger fraction of mitochondrial reads than this are filtered out.',
  '组间差异表达的结果表。': 'Result table of differential expression between groups.',
  '细胞数少于此值的样本与类型组合不汇总。': 'Sample and cell type combinations with fewer cells than this are not summed.',
  '细胞注释中标明批次（通常是样本）的列。': 'The cell annotation column that names the batch (usually the sample).',
  '统计比例所依据的列。': 'The column proportions are counted by.',
  '统计的甲基化语境。': 'Methylation context counted.',
  '缩放后数值的截断上限。': 'Values are clipped at this maximum after scaling.',
  '缺失率高于此值的标记被过滤（plink2 --geno）。': 'Markers with a missing rate above this are filtered out (plink2 --geno).',
  '置换检验的次数。': 'Number of permutations of the permutation test.',
  '至少在此数目的样本中出现的区域才保留。': 'Only regions present in at least this many samples are kept.',
  '表型表（CSV 或 TSV：第一列为个体编号，其余每列一个性状）。': 'Phenotype table (CSV or TSV: individual IDs in the first column, one trait in each other column).',
  '表达矩阵的格式；auto 按文件自动识别。': 'Format of the expression matrix; auto recognises it from the file.',
  '表达矩阵（10x 目录、.h5 或 .h5ad）。': 'Expression matrix (10x folder, .h5 or .h5ad).',
  '表达近邻图的近邻数。': 'Neighbours in the expression neighbour graph.',
  '要合并的分类软件结果。': 'The classifier whose results are merged.',
  '要检验的区域（BED）。': 'Regions to test (BED).',
  '要注释的区域（BED 或差异区域表）。': 'Regions to annotate (BED or a differential region table).',
  '要预测的性状（表型表的列名）。': 'Trait to predict (a column name of the phenotype table).',
  '覆盖深度低于此值的位点不计入。': 'Sites with a coverage depth below this are not counted.',
  '计数少于此数的位点或细胞被过滤。': 'Spots or cells with fewer counts than this are filtered out.',
  '计数所用的区域（BED）。': 'Regions counted (BED).',
  '计数的方差稳定转换。': 'Variance-stabilising transformation of the counts.',
  '计数表。': 'Count table.',
  '计算的主成分数目。': 'Number of principal components computed.',
  '计算的多样性指数：shannon、simpson、observed_otus（丰富度）、chao1（需读段计数）；其他名称会被拒绝。':
    'Diversity indices computed: shannon, simpson, observed_otus (richness), chao1 (needs read counts); any other name is refused.',
  '质控阈值。': 'Quality control threshold.',
  '近邻图所用的表示；做过批次校正时选 X_pca_harmony。': 'Representation the neighbour graph uses; choose X_pca_harmony after batch correction.',
  '选择高变基因的方法。': 'Method for choosing highly variable genes.',
  '通路丰度的归一化方式。': 'How pathway abundances are normalised.',
  '高于此污染度的 MAG 被标记。': 'MAGs above this contamination are flagged.',
  // The orthologue and Ka/Ks steps of the gene-family workflow.
  'DIAMOND / BLAST+ / MCL': 'DIAMOND / BLAST+ / MCL',
  '其他物种蛋白组': "Other species' proteomes",
  '输入文件夹中其他物种的蛋白 FASTA，多个用英文逗号分隔；物种名取文件名（去掉扩展名）':
    "Protein FASTA files of other species in the input folder, separated by commas; each species is named after its file (without the extension).",
  '本物种名称': 'Name of this species',
  '结果中本物种的名称；留空时用结果前缀': "This species' name in the results; the result prefix when left empty.",
  '每条蛋白的最多命中数': 'Most hits per protein',
  'MCL 膨胀系数': 'MCL inflation',
  '越大，直系同源群分得越细': 'The larger, the finer the orthogroups.',
  'MAFFT / PAML（yn00、codeml）': 'MAFFT / PAML (yn00, codeml)',
  '基因对来源': 'Source of the gene pairs',
  'synteny：共线性步骤的家族重复对；ortholog：直系同源步骤的互为最佳命中对；table：用户给出的基因对表':
    "synteny: the family's duplicated pairs from the synteny step; ortholog: the reciprocal best hits of the orthologue step; table: a pair table the user gives.",
  '基因对表（可选）': 'Gene pair table (optional)',
  '制表符分隔的两列 gene_a、gene_b，每行一对': 'Two tab-separated columns, gene_a and gene_b, one pair per line.',
  '编码序列（可选）': 'Coding sequences (optional)',
  '其他物种或基因对表中基因的 CDS FASTA；本物种的编码序列取自基因组准备步骤':
    "CDS FASTA of the other species' genes or of the pair table's genes; this species' coding sequences come from the genome preparation step.",
  '计算方法': 'Method',
  'yn00：Yang–Nielsen 方法；codeml：成对最大似然（runmode -2）':
    "yn00: the Yang–Nielsen method; codeml: pairwise maximum likelihood (runmode -2).",
  // The interspecies synteny step of the gene-family workflow.
  '其他物种基因组序列': "Other species' genome sequences",
  '输入文件夹中其他物种的基因组 FASTA，多个用英文逗号分隔；物种名取文件名（去掉扩展名）':
    "Genome FASTA files of other species in the input folder, separated by commas; each species is named after its file (without the extension).",
  '其他物种基因组注释': "Other species' genome annotations",
  '与基因组序列一一对应的 GFF3 文件，按同样顺序用英文逗号分隔':
    'The GFF3 files of those genomes, one for each, in the same order, separated by commas.',
  // The reference classification step of the gene-family workflow.
  'MAFFT / FastTree / IQ-TREE': 'MAFFT / FastTree / IQ-TREE',
  '参考家族序列': 'Reference family sequences',
  '参考家族成员的蛋白 FASTA': "Protein FASTA of the reference family's members.",
  '参考亚家族表': 'Reference sub-family table',
  '两列：id、subfamily（制表符或逗号分隔），给出每条参考序列所属的亚家族':
    'Two columns, id and subfamily (tab- or comma-separated), giving the sub-family of each reference sequence.',
  // The sub-family confirmation step of the gene-family workflow.
  'Python（系统发育树单系检验）': 'Python (monophyly check on the phylogenetic tree)',
  '亚家族划分表（可选）': 'Sub-family table (optional)',
  '两列：id、subfamily（制表符或逗号分隔），给出家族成员所属的亚家族；不提供时取参考分类步骤的结果':
    "Two columns, id and subfamily (tab- or comma-separated), giving each family member's sub-family; without it, the reference classification step's result is used.",
};
