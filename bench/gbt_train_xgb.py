#!/usr/bin/python3
# XGBoost as the trainer's peer: the same matrices (label in column 0,
# categorical columns given by feature index), hist trees grown loss-guided
# with the trainer's settings, and the trainer's early stopping: after each
# iteration both validation metrics are checked in turn, and the first one
# that has not improved (strictly) for EARLY_STOP iterations ends the run,
# keeping the iterations up to its best one.
#   gbt_train_xgb.py TRAIN.csv VALID.csv THREADS CATEGORICAL NUM_TREES EARLY_STOP
# prints "load SECONDS", "train SECONDS", "train_cpu SECONDS" (the process's
# CPU time while training), "iterations N" and the validation
# multi_logloss and multi_error of the kept model; one progress line per
# iteration on standard error: iteration, seconds, multi_logloss, multi_error.
import sys
import time

import numpy as np
import pandas as pd
import xgboost as xgb


def load(path, categorical):
    frame = pd.read_csv(path, header=None, dtype=np.float64)
    label = frame.iloc[:, 0].to_numpy()
    x = frame.iloc[:, 1:].to_numpy()
    types = ['c' if i in categorical else 'q' for i in range(x.shape[1])]
    return x, label, types


class Stopping(xgb.callback.TrainingCallback):
    """The trainer's rule over (mlogloss, merror), both lower-is-better."""

    def __init__(self, rounds, t0):
        super().__init__()
        self.rounds, self.t0 = rounds, t0
        self.best = {}
        self.kept = None

    def after_iteration(self, model, epoch, evals_log):
        log = evals_log['valid']
        sys.stderr.write('%d %.3f %.6f %.6f\n' % (epoch, time.time() - self.t0, log['mlogloss'][-1],
                                                   log['merror'][-1]))
        sys.stderr.flush()
        for name in ('mlogloss', 'merror'):
            score = -log[name][-1]
            best, at = self.best.get(name, (-np.inf, 0))
            if score > best:
                self.best[name] = (score, epoch)
            elif epoch - at >= self.rounds and best > -np.inf:
                self.kept = at + 1
                return True
        return False


def main():
    train_path, valid_path = sys.argv[1], sys.argv[2]
    threads, num_trees, stop = int(sys.argv[3]), int(sys.argv[5]), int(sys.argv[6])
    categorical = {int(c) for c in sys.argv[4].split(',') if c}
    t0 = time.time()
    xt, yt, types = load(train_path, categorical)
    xv, yv, _ = load(valid_path, categorical)
    dtrain = xgb.DMatrix(xt, label=yt, feature_types=types, enable_categorical=True, nthread=threads)
    dvalid = xgb.DMatrix(xv, label=yv, feature_types=types, enable_categorical=True, nthread=threads)
    t1, c1 = time.time(), time.process_time()
    params = {
        'objective': 'multi:softprob', 'num_class': 4, 'tree_method': 'hist',
        'grow_policy': 'lossguide', 'max_leaves': 21, 'max_depth': 0, 'eta': 0.05,
        'subsample': 0.8, 'colsample_bytree': 0.6, 'min_child_weight': 10,
        'alpha': 0.5, 'lambda': 0.07, 'max_bin': 255, 'max_cat_to_onehot': 4,
        'nthread': threads, 'seed': 2019, 'eval_metric': ['mlogloss', 'merror'],
    }
    stopping = Stopping(stop, t1)
    booster = xgb.train(params, dtrain, num_boost_round=num_trees, evals=[(dvalid, 'valid')],
                        callbacks=[stopping], verbose_eval=False)
    t2, c2 = time.time(), time.process_time()
    kept = stopping.kept or booster.num_boosted_rounds()
    prob = booster.predict(dvalid, iteration_range=(0, kept))
    p = np.clip(prob[np.arange(len(yv)), yv.astype(int)], 1e-15, None)
    logloss = float(-np.mean(np.log(p)))
    error = float(np.mean(np.argmax(prob, axis=1) != yv.astype(int)))
    print('load %.3f' % (t1 - t0))
    print('train %.3f' % (t2 - t1))
    print('train_cpu %.3f' % (c2 - c1))
    print('iterations %d' % kept)
    print('multi_logloss %.6f' % logloss)
    print('multi_error %.6f' % error)


main()
