// The demo's digits: written as a dataset, read back in batches, and learned by the example network.
#pragma once

namespace VexaDemo {

/// Loads the digits, writes them as a dataset in a temporary folder, splits them 80/20 with a fixed
/// seed, reads one shuffled training epoch back through a batch session, checking every batch, then
/// trains the example network on them; below 95% validation accuracy it throws.
void digitsDemo();

}  // namespace VexaDemo
