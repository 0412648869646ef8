// The demo's digits: written as a dataset, read back in batches, and learned by the example network.
#pragma once

namespace VexaDemo {

/// Loads the digits, writes them as a dataset in a temporary folder, splits them 80/20 with a fixed
/// seed, reads one shuffled training epoch back through a batch session, checking every batch, then
/// trains the example network on them; a loss that does not halve, a validation accuracy below 93%
/// or loss above 0.2, trainer figures that disagree with the counted ones or a reloaded network that
/// predicts otherwise throws.
void digitsDemo();

}  // namespace VexaDemo
