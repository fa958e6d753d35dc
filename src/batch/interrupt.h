#pragma once

namespace dehaze::batch {

// Catches SIGINT and SIGTERM from here on: the first asks the batch to stop
// admitting images, a second to drop the results still in flight.
void catch_interrupts();

// How many interrupts have arrived.
int interrupt_count();

}  // namespace dehaze::batch
