#!/bin/bash
# One task of a Slurm job array reads its share of the tree into its own
# output directory. Submit with as many tasks as shares:
#
#   sbatch --array=0-7 deploy/slurm/corvel-array.sbatch /shared/evidence /shared/corvel-out
#
# corvel takes the share from SLURM_ARRAY_TASK_ID and the array's size from
# SLURM_ARRAY_TASK_MIN/_MAX/_COUNT (--shard auto), so the array must be one
# range (0-7 or 1-8, a step is fine; not a list such as 1,4,9).
# To index, put ELASTIC_URL (with its credentials) in a file only you can
# read and pass its path in CORVEL_ENV_FILE: never on the command line.
#SBATCH --job-name=corvel
#SBATCH --cpus-per-task=8
#SBATCH --mem=16G
#SBATCH --output=corvel-%A_%a.log
set -euo pipefail

input=${1:?usage: sbatch --array=0-N deploy/slurm/corvel-array.sbatch <input_dir> <output_root>}
output_root=${2:?usage: sbatch --array=0-N deploy/slurm/corvel-array.sbatch <input_dir> <output_root>}
: "${SLURM_ARRAY_TASK_ID:?submit as a job array: sbatch --array=0-N ...}"

if [[ -n "${CORVEL_ENV_FILE:-}" ]]; then
  set -a
  # shellcheck disable=SC1090
  source "$CORVEL_ENV_FILE"
  set +a
fi

out="$output_root/shard-$SLURM_ARRAY_TASK_ID"
mkdir -p "$out"
# --resume: a task that is requeued carries on where it stopped.
exec "${CORVEL:-corvel}" "$input" "$out" --shard auto --resume \
  --parallel "${SLURM_CPUS_PER_TASK:-1}" --progress never
