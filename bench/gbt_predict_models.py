#!/usr/bin/env python3
"""Tree models of one shape for the prediction benchmark.

  make DIR ROWS [ITERATIONS CLASSES LEAVES FEATURES]
      Random trees from a fixed seed, written twice: DIR/model.txt in
      LightGBM's text format and DIR/model.json in XGBoost's JSON format,
      the same trees in both; and DIR/rows.bin, ROWS rows of FEATURES
      doubles (float32 values, some NaN), row-major.
  xgboost DIR ROWS FEATURES OURS
      Times XGBoost's predict of the rows on one thread, prints rows per
      second, and checks that its probabilities agree with OURS (doubles,
      row-major) to float precision.
"""
import json
import sys
import time

import numpy as np


def grow(rng, leaves, features):
    """A tree grown leaf by leaf as LightGBM grows one: split indices in
    order, the split leaf staying left, a new leaf going right."""
    left, right, feature, threshold, default_left = [], [], [], [], []
    parent_of_leaf = [(-1, 0)]
    for s in range(leaves - 1):
        leaf = int(rng.integers(len(parent_of_leaf)))
        parent, side = parent_of_leaf[leaf]
        if parent >= 0:
            (right if side else left)[parent] = s
        left.append(~leaf)
        right.append(~len(parent_of_leaf))
        parent_of_leaf[leaf] = (s, 0)
        parent_of_leaf.append((s, 1))
        feature.append(int(rng.integers(features)))
        threshold.append(float(np.float32(rng.normal())))
        default_left.append(bool(rng.integers(2)))
    values = [float(np.float32(v)) for v in rng.normal(scale=0.1, size=leaves)]
    return left, right, feature, threshold, default_left, values


def lightgbm_tree(index, tree):
    left, right, feature, threshold, default_left, values = tree
    # Missing type NaN (8), default left (2) as drawn.
    decision = [8 | (2 if d else 0) for d in default_left]
    j = lambda xs: " ".join(repr(x) if isinstance(x, float) else str(x) for x in xs)
    return (f"Tree={index}\nnum_leaves={len(values)}\nnum_cat=0\nsplit_feature={j(feature)}\n"
            f"split_gain={j([1.0] * len(feature))}\nthreshold={j(threshold)}\n"
            f"decision_type={j(decision)}\nleft_child={j(left)}\nright_child={j(right)}\n"
            f"leaf_value={j(values)}\nleaf_weight=\nleaf_count=\ninternal_value=\n"
            f"internal_weight=\ninternal_count=\nis_linear=0\nshrinkage=0.1\n\n\n")


def xgboost_tree(index, tree, features):
    """XGBoost goes left when x < condition (in float32): the next float32
    above LightGBM's "<=" threshold."""
    left, right, feature, threshold, default_left, values = tree
    nodes = []  # (kind, index) in XGBoost order, breadth first from the root

    def code(c):
        return ("split", c) if c >= 0 else ("leaf", ~c)

    order = [code(0) if left else ("leaf", 0)]
    lc, rc, par = [], [], []
    parents = {0: 2147483647}
    i = 0
    while i < len(order):
        kind, k = order[i]
        if kind == "split":
            lc.append(len(order))
            parents[len(order)] = i
            order.append(code(left[k]))
            rc.append(len(order))
            parents[len(order)] = i
            order.append(code(right[k]))
        else:
            lc.append(-1)
            rc.append(-1)
        par.append(parents[i])
        i += 1
    cond, split, dleft = [], [], []
    for kind, k in order:
        if kind == "split":
            cond.append(float(np.nextafter(np.float32(threshold[k]), np.float32(np.inf))))
            split.append(feature[k])
            dleft.append(1 if default_left[k] else 0)
        else:
            cond.append(values[k])
            split.append(0)
            dleft.append(0)
    n = len(order)
    return {
        "base_weights": [0.0] * n, "categories": [], "categories_nodes": [],
        "categories_segments": [], "categories_sizes": [], "default_left": dleft, "id": index,
        "left_children": lc, "loss_changes": [0.0] * n, "parents": par, "right_children": rc,
        "split_conditions": cond, "split_indices": split, "split_type": [0] * n,
        "sum_hessian": [1.0] * n,
        "tree_param": {"num_deleted": "0", "num_feature": str(features), "num_nodes": str(n),
                       "size_leaf_vector": "0"},
    }


def make(out, rows, iterations=1000, classes=4, leaves=21, features=71):
    rng = np.random.default_rng(20220301)
    trees = [grow(rng, leaves, features) for _ in range(iterations * classes)]
    with open(f"{out}/model.txt", "w") as f:
        f.write(f"tree\nversion=v4\nnum_class={classes}\nnum_tree_per_iteration={classes}\n"
                f"label_index=0\nmax_feature_idx={features - 1}\n"
                f"objective=multiclass num_class:{classes}\n"
                f"feature_names={' '.join(f'f{i}' for i in range(features))}\n"
                f"feature_infos={' '.join(['[-5:5]'] * features)}\n\n")
        for i, t in enumerate(trees):
            f.write(lightgbm_tree(i, t))
        f.write("end of trees\n\nparameters:\n[boosting: gbdt]\nend of parameters\n")
    model = {
        "learner": {
            "attributes": {}, "feature_names": [], "feature_types": [],
            "gradient_booster": {"model": {
                "gbtree_model_param": {"num_parallel_tree": "1", "num_trees": str(len(trees)),
                                       "size_leaf_vector": "0"},
                "tree_info": [i % classes for i in range(len(trees))],
                "trees": [xgboost_tree(i, t, features) for i, t in enumerate(trees)]},
                "name": "gbtree"},
            "learner_model_param": {"base_score": "5E-1", "boost_from_average": "1",
                                    "num_class": str(classes), "num_feature": str(features),
                                    "num_target": "1"},
            "objective": {"name": "multi:softprob",
                          "softmax_multiclass_param": {"num_class": str(classes)}},
        },
        "version": [1, 7, 4],
    }
    with open(f"{out}/model.json", "w") as f:
        json.dump(model, f)
    # In chunks, float32 values held as doubles, one in twenty missing.
    with open(f"{out}/rows.bin", "wb") as f:
        for start in range(0, rows, 100000):
            n = min(100000, rows - start)
            x = rng.normal(size=(n, features)).astype(np.float32).astype(np.float64)
            x[rng.random(size=x.shape) < 0.05] = np.nan
            x.tofile(f)


def run_xgboost(out, rows, features, ours):
    import xgboost as xgb

    x = np.fromfile(f"{out}/rows.bin", dtype=np.float64).reshape(rows, features)
    booster = xgb.Booster(params={"nthread": 1}, model_file=f"{out}/model.json")
    booster.set_param({"nthread": 1, "predictor": "cpu_predictor"})
    booster.inplace_predict(x[:1000])  # warm up
    t0 = time.perf_counter()
    p = booster.inplace_predict(x)
    seconds = time.perf_counter() - t0
    mine = np.fromfile(ours, dtype=np.float64).reshape(p.shape)
    diff = float(np.max(np.abs(mine - p)))
    if not diff < 1e-4:
        sys.exit(f"probabilities differ from XGBoost's by up to {diff}")
    print(f"{rows / seconds:.0f} {diff:.2e}")


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], int(sys.argv[3]), *map(int, sys.argv[4:]))
    elif sys.argv[1] == "xgboost":
        run_xgboost(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    else:
        sys.exit(__doc__)
