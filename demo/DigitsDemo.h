// The demo's data step: the handwritten digits written as a dataset and read back in batches.
#pragma once

namespace VexaDemo {

/// Loads the digits, writes them as a dataset in a temporary folder, splits them 80/20 with a fixed
/// seed, and reads one shuffled training epoch back through a batch session, checking every batch.
void digitsDemo();

}  // namespace VexaDemo
