#ifndef VARIANT_DRIVER_PROGRESS_H
#define VARIANT_DRIVER_PROGRESS_H

// The driver's --progress level, process-wide: 0 silent, 1 a line at every
// 5 percent of the walked bases, 2 also one timing line per shard.
int progressLevel();
void setProgressLevel(int level);

#endif
