# Sourced by the preparation scripts (sh).
# module_order MODDIR MODULE...: the module files (relative to MODDIR) in load
# order, each named after its dependencies (modules.dep lists a module's whole
# closure, deepest last).
module_order() {
  _moddir=$1
  shift
  for m in "$@"; do
    line=$(grep -E "/($m|$(echo "$m" | tr - _)|$(echo "$m" | tr _ -))\.ko(\.[a-z]+)?:" "$_moddir/modules.dep" | head -n 1)
    [ -n "$line" ] || { echo "module $m not in $_moddir" >&2; exit 1; }
    file=${line%%:*}
    deps=${line#*:}
    for d in $(echo $deps | tr ' ' '\n' | sed '1!G;h;$!d') "$file"; do
      echo "$d"
    done
  done | awk '!seen[$0]++'
}
